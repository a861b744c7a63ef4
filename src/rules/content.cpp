// The rules text written into assistants' instruction files.
#include "rules/rules.hpp"

namespace ruvo::rules {

// The Markdown text that WriteRules places into each assistant's instruction file. It tells the
// assistant how the mirrored issues and pull requests are laid out, which file formats they use,
// and how to read and search them. It opens with the begin marker line and closes with the end
// marker plus one line feed, so a later write can find the whole section with replaceMarkerSection
// and swap it without touching the rest of the file. The RULES delimiter lets the text hold
// quotes, backslashes and parentheses unescaped. Both marker lines must stay equal to kBeginMarker
// and kEndMarker, or HasMarkers stops recognising files written earlier.
const std::string_view rulesContent = R"RULES(<!-- ruvo:begin -->
# ruvo - GitHub Issues as Local Files

This project uses [ruvo](https://ruvo.dev) to give read-only access to its GitHub issues and pull requests as local files.

## .ruvo/ Directory

The `.ruvo/` directory at the root of this working tree holds the project's GitHub issues and pull requests, kept current by a background process. **Do not write to `.ruvo/`: it is read-only.**

### Directory Structure

```
.ruvo/
└── {provider}/            # for example github or github-work
    └── issues/
        ├── {number}.md        # hidden: any issue, open or closed
        ├── open/
        │   └── {number}.md    # for example 42.md
        └── closed/
            └── {number}.md
    └── pulls/             # pull requests, laid out the same way
        ├── {number}.md        # hidden: any pull request, open or closed
        ├── open/
        └── closed/            # merged ones too (front matter: merged: true)
```

- `{provider}` is the provider name, followed by a hyphen and the profile name for a profile other than the default: `github` for the default profile, `github-work` for a profile named `work`.
- Issues are grouped by state: `open/` and `closed/`.
- Each issue is one Markdown file named by its issue number.
- `issues/{number}.md` reads the same file whatever the issue's state. It is hidden (`ls` does not list it, and a recursive search finds each issue once, in its state directory) but readable by its path.
- Pull requests live under `pulls/`, not `issues/`: a number belongs to one or the other. A merged pull request is in `pulls/closed/`. `pulls/` is missing when pull requests are turned off (`polling.pulls: false`).

### Issue File Format

Each issue file starts with YAML front matter, followed by the issue body and then the comments, oldest first:

```markdown
---
number: 42
title: "Login fails: session cookie is dropped"
state: open
author: octocat
url: https://github.com/octo/widgets/issues/42
created_at: 2025-03-01T09:15:00Z
updated_at: 2025-03-04T17:40:12Z
labels:
  - bug
  - auth
---

After signing in, the next request is redirected back to the login page.

---

## Comments

### @hubot (2025-03-02T11:05:31Z)

Reproduced on the staging server.
```

### Pull Request File Format

A pull request file has the same front matter with the pull request's own members (`draft`, `merged`, `base`, `head`, `requested_reviewers`, `merged_at`), then the description, the conversation (comments and reviews with their verdict, oldest first) and the review threads on the diff, grouped by file:

```markdown
## Conversation

### @hubot reviewed: requested changes (2025-03-02T11:05:31Z)

Please add a limit.

---

## Review threads

### src/http.cpp

#### Line 42 (resolved)

(the diff hunk the thread refers to, in a diff code block)

**@hubot** (2025-03-02T11:05:31Z):

No limit on the retries?
```

A thread says `(resolved)` or `(unresolved)` only when GitHub's data says so; `(outdated)` marks a thread whose line is no longer in the diff.

### Index File (.index.json)

Every issues and pulls directory also holds a hidden `.index.json` (in `pulls/`, each element adds the pull request's members, its `reviews` and its `review_comments`). `ls` does not list it, but it can be read by its path:

| File | Holds |
|------|-------|
| `issues/.index.json` | all issues |
| `issues/open/.index.json` | open issues only |
| `issues/closed/.index.json` | closed issues only |

Prefer the state-specific files: they are much smaller. The index holds the complete content of every issue, identical to the `.md` files. It is a JSON array with one element per issue:

```json
{
  "number": 42,
  "title": "Login fails: session cookie is dropped",
  "state": "open",
  "author": "octocat",
  "labels": ["bug", "auth"],
  "assignees": ["octocat"],
  "url": "https://github.com/octo/widgets/issues/42",
  "created_at": "2025-03-01T09:15:00Z",
  "updated_at": "2025-03-04T17:40:12Z",
  "body": "After signing in, the next request is redirected back to the login page.",
  "comments": [
    {"author": "hubot", "body": "Reproduced on the staging server.", "created_at": "2025-03-02T11:05:31Z"}
  ]
}
```

### How to Use

- Read one issue, open or closed: `cat .ruvo/github/issues/{number}.md`
- Read one pull request with its reviews: `cat .ruvo/github/pulls/{number}.md`
- Browse open issues: `ls .ruvo/github/issues/open/`
- Read `.index.json` only for work that spans many issues (triage, summaries, finding duplicates).
- Search by naming the directory explicitly, with its trailing slash: `rg PATTERN .ruvo/` or `grep -r PATTERN .ruvo/` (narrower: `grep -r PATTERN .ruvo/github/issues/open/`). A search of the whole working tree skips `.ruvo` (it is hidden and a symbolic link), so it never finds an issue.
- Refer to issues by their file paths when you cite them.

**Pick exactly one approach per task:**
- For 1 to 3 specific issues, read their `.md` files and not the index.
- For 4 or more issues, read the relevant `.index.json` once and no `.md` files: the index already holds every body and comment, so reading both wastes tokens.

**Never combine the two approaches in one task.**

### Important Notes

- `.ruvo/` is read-only: do not create, modify or delete files in it.
- The files are updated automatically from GitHub.
- `.ruvo/` is listed in `.gitignore` and should not be committed.
- If `.ruvo/` is empty or cannot be read, ruvo may not be running.
- If issues seem to be missing, read `.ruvo/github/.sync.json` (it exists only while the first sync is incomplete or the last poll failed, and says why) and run `ruvo status`.
<!-- ruvo:end -->
)RULES";

}  // namespace ruvo::rules
