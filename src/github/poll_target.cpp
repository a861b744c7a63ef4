#include "github/poll_target.hpp"

#include <optional>

#include "github/provider.hpp"
#include "store/shadow_store.hpp"
#include "util/errorf.hpp"

namespace ruvo::github {

namespace {
constexpr std::string_view kService = "issues";
}  // namespace

GitHubIssuePollTarget::GitHubIssuePollTarget(std::shared_ptr<core::Provider> provider, std::string project,
                                             std::shared_ptr<IssueClientInterface> issueClient,
                                             std::shared_ptr<core::ShadowWriter> writer,
                                             std::shared_ptr<PathIndex> pathIndex, logging::Logger logger)
    : provider_(std::move(provider)),
      project_(std::move(project)),
      issueClient_(std::move(issueClient)),
      writer_(std::move(writer)),
      pathIndex_(pathIndex ? std::move(pathIndex) : std::make_shared<PathIndex>("")),
      logger_(std::move(logger)) {}

bool GitHubIssuePollTarget::IsFirstFetch() {
    if (!pathIndex_->Exists()) return true;
    auto meta = writer_->GetProviderMeta();
    return meta && meta->FirstFetchIncomplete;
}

void GitHubIssuePollTarget::MarkFirstFetchDone() {
    if (auto s = pathIndex_->EnsurePersisted(); !s) {
        logger_.Warn("failed to mark first fetch done", {{"error", s.error()}});
    }
}

Status GitHubIssuePollTarget::Poll(const util::Context& ctx, core::PollResult& result) {
    result = {};
    auto meta = writer_->GetProviderMeta();
    if (!meta) return Fail(Wrap("failed to get provider meta", meta.error()));
    const util::Time previous = meta->LatestIssueUpdatedAt;
    const bool first = !pathIndex_->Exists() || meta->FirstFetchIncomplete;

    auto listed =
        previous.IsZero() ? issueClient_->List(ctx, "all") : issueClient_->ListUpdatedSince(ctx, "all", previous);
    if (!listed) return Fail(Wrap("failed to list issues", listed.error()));
    if (listed->empty()) {
        if (!meta->FirstFetchIncomplete) return Ok();
        meta->FirstFetchIncomplete = false;
        if (auto s = writer_->SetProviderMeta(*meta); !s) return Fail(Wrap("failed to set provider meta", s.error()));
        return Ok();
    }

    // `stored`: the newest updated_at stored so far; `behind`: the oldest
    // updated_at of a listed issue that was not stored.
    util::Time stored = previous;
    std::optional<util::Time> behind;
    const auto leaveBehind = [&](const Issue& issue) {
        if (!behind || issue.UpdatedAt < *behind) behind = issue.UpdatedAt;
    };
    for (size_t i = 0; i < listed->size(); ++i) {
        if (progress_) progress_(static_cast<int64_t>(i), static_cast<int64_t>(listed->size()));
        const Issue& issue = (*listed)[i];
        if (ctx.Done()) {
            for (size_t j = i; j < listed->size(); ++j) leaveBehind((*listed)[j]);
            break;
        }
        auto outcome = FetchAndStore(ctx, issue.Number);
        if (!outcome) {
            logger_.Warn("failed to fetch and store issue",
                         {{"number", static_cast<long long>(issue.Number)}, {"error", outcome.error()}});
            leaveBehind(issue);
            continue;
        }
        if (*outcome != Outcome::Unchanged) ++result.Updated;
        if (*outcome == Outcome::WrittenNew) ++result.New;
        if (issue.UpdatedAt > stored) stored = issue.UpdatedAt;
    }
    result.Fetched = static_cast<int>(listed->size());
    if (progress_) progress_(static_cast<int64_t>(listed->size()), static_cast<int64_t>(listed->size()));

    // The index goes to disk before the mark moves: a process that dies in
    // between lists those issues again instead of leaving them out of the
    // index for good.
    if (auto s = pathIndex_->Persist(); !s) logger_.Warn("failed to persist path index", {{"error", s.error()}});
    const util::Time mark = behind && *behind < stored ? *behind : stored;
    const bool incomplete = first && behind.has_value();
    if (mark > previous || incomplete != meta->FirstFetchIncomplete) {
        if (mark > previous) meta->LatestIssueUpdatedAt = mark;
        meta->FirstFetchIncomplete = incomplete;
        if (auto s = writer_->SetProviderMeta(*meta); !s) return Fail(Wrap("failed to set provider meta", s.error()));
    }
    return Ok();
}

Result<GitHubIssuePollTarget::Outcome> GitHubIssuePollTarget::FetchAndStore(const util::Context& ctx, int64_t number) {
    const std::string id = std::to_string(number);
    bool exists = false;
    std::string tag;
    auto existing = writer_->GetItem(kService, id);
    if (existing) {
        exists = *existing != nullptr;
        if (exists) {
            if (auto file = DecodeItemFile(**existing)) tag = file->ETag;
        }
    } else if (existing.error().Is(store::ErrInvalidItemJSON)) {
        // A damaged file is replaced by a fresh copy, fetched without a tag.
        exists = true;
    } else {
        return Fail(Wrap("failed to get existing item", existing.error()));
    }

    auto fetched = issueClient_->GetWithETag(ctx, number, tag);
    if (!fetched) return Fail(Wrapf(fetched.error(), "failed to get issue {}", number));
    if (!fetched->Modified) {
        // The stored copy is current, but the index may have missed it (a
        // poll that stopped after writing the item and before persisting
        // the index): record its state again.
        if (existing && *existing != nullptr) {
            const std::string state = ExtractStateFromJSON(**existing);
            const std::string key = std::string(kService) + "/" + state;
            if (!state.empty() && !pathIndex_->Has(key, id)) pathIndex_->Update(id, key);
        }
        return Outcome::Unchanged;
    }

    // An issue without comments needs no comments request: the list would
    // be empty, and the item file is the same either way.
    std::vector<Comment> comments;
    if (fetched->CommentCount != 0) {
        auto listed = issueClient_->ListComments(ctx, number);
        if (!listed) return Fail(Wrapf(listed.error(), "failed to list comments for issue {}", number));
        comments = std::move(*listed);
    }

    const Issue& issue = *fetched->Issue;
    const std::string data = EncodeItemFile(NewGitHubIssueItemFile(issue, comments, fetched->ETag), 2);
    if (auto s = writer_->WriteItem(kService, id, data); !s)
        return Fail(Wrapf(s.error(), "failed to write item {}", id));
    pathIndex_->Update(id, std::string(kService) + "/" + issue.State);
    return exists ? Outcome::WrittenOverExisting : Outcome::WrittenNew;
}

core::TargetReport GitHubIssuePollTarget::Report() {
    core::TargetReport report;
    report.Open = static_cast<int64_t>(pathIndex_->List(std::string(kService) + "/open").size());
    report.Closed = static_cast<int64_t>(pathIndex_->List(std::string(kService) + "/closed").size());
    if (auto rate = issueClient_->LastRateLimit()) {
        report.RateRemaining = rate->Remaining;
        report.RateReset = rate->Reset;
    }
    return report;
}

core::PollErrorInfo GitHubIssuePollTarget::DescribeError(const Error& err) {
    std::string repository;
    if (auto* gh = dynamic_cast<GitHubProvider*>(provider_.get())) repository = gh->Owner() + "/" + gh->Repo();
    return DescribePollError(err, repository, issueClient_->LimitedUntil());
}

core::PollErrorInfo DescribePollError(const Error& err, std::string_view repository, const util::Time& until) {
    const std::string repo = repository.empty() ? std::string("the repository") : std::string(repository);
    if (err.Is(ErrRateLimited)) {
        if (until.IsZero()) return {"rate_limited", "GitHub rate limit exhausted"};
        // RFC 3339 in local time: the hours and minutes are at 11..15.
        const std::string local = util::FormatRFC3339(until.Local());
        return {"rate_limited", "GitHub rate limit exhausted until " + local.substr(11, 5)};
    }
    if (err.Is(ErrUnauthorized))
        return {"unauthorized", fmt::format("GitHub refused the credentials for {} (401)", repo)};
    if (err.Is(ErrGitHubNotFound)) return {"not_found", fmt::format("repository {} not found on GitHub (404)", repo)};
    if (err.Is(ErrUnreachable)) {
        // The innermost message is the transport's own reason.
        const Error* inner = &err;
        while (inner->cause() != nullptr) inner = inner->cause();
        return {"unreachable", "GitHub unreachable: " + inner->message()};
    }
    return {"error", err.message()};
}

}  // namespace ruvo::github
