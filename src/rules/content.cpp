// The rules text written into assistants' instruction files.
#include "rules/rules.hpp"

namespace ruvo::rules {

const std::string_view rulesContent = R"RULES(<!-- ruvo:begin -->
# ruvo - GitHub Issues as Local Files

This project uses [ruvo](https://ruvo.dev) to give read-only access to its GitHub issues as local files.

## .ruvo/ Directory

The `.ruvo/` directory at the root of this working tree holds the project's GitHub issues, kept current by a background process. **Do not write to `.ruvo/`: it is read-only.**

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
```

- `{provider}` is the provider name, followed by a hyphen and the profile name for a profile other than the default: `github` for the default profile, `github-work` for a profile named `work`.
- Issues are grouped by state: `open/` and `closed/`.
- Each issue is one Markdown file named by its issue number.
- `issues/{number}.md` reads the same file whatever the issue's state. It is hidden (`ls` does not list it, and a recursive search finds each issue once, in its state directory) but readable by its path.
- Only issues are mirrored. Pull requests are not: a number that belongs to a pull request has no file.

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

### Index File (.index.json)

Every issues directory also holds a hidden `.index.json`. `ls` does not list it, but it can be read by its path:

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
