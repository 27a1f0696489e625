#pragma once
// Between a pushed branch and the change request that carries it: the subject it is titled
// with, opening or finding the change request, and recording a change request adopted with
// --adopt.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch_locate/publication_checkouts.hpp"
#include "error/error.hpp"
#include "git/commit_kinds.hpp"
#include "host/draft_reason.hpp"
#include "host/remote_host.hpp"
#include "publish/outcome.hpp"
#include "stream/stream.hpp"
#include "subject/subject.hpp"
#include "trailers/trailers.hpp"
#include "url/url.hpp"

namespace korvel::publish {

// The repository's own commit-msg hook judging a subject: nothing when it accepts.
using SubjectJudge = std::function<Result<void>(const subject::Subject&)>;

// The first line of a commit message (without its line end) and its conventional-commit kind.
struct SubjectKind {
  std::string line;
  git::CommitKind kind = git::CommitKind::None;
  friend bool operator==(const SubjectKind&, const SubjectKind&) = default;
};
// The subject of the first message, in the order given, that is not empty; none when all are.
std::optional<SubjectKind> first_subject_kind(const std::vector<std::string_view>& messages);

// The explicit title, validated; else the most telling subject among the commits of
// base_ref..branch that describe a change. Either way the judge has the last word.
Result<subject::Subject> change_subject(const std::filesystem::path& work_checkout, const std::string& base_ref,
                                        const std::string& branch, const std::optional<std::string>& explicit_title,
                                        const trailers::TrailerKeys& keys, const SubjectJudge& judge);

// For work whose every commit is a step marker: the subject its incomplete steps describe, each
// subject line without its "(incomplete step)" marker, chosen as change_subject chooses. None
// when a commit of base_ref..branch describes a change (change_subject chooses then), or when no
// incomplete step has a subject line that fits.
Result<std::optional<subject::Subject>> subject_of_incomplete_steps(const std::filesystem::path& work_checkout,
                                                                   const std::string& base_ref,
                                                                   const std::string& branch,
                                                                   const trailers::TrailerKeys& keys);

// What opening a change request reads of the publication.
struct ChangeOpening {
  std::string identity;  // the identity key
  std::string branch;
  std::string base;  // the base branch name
  std::optional<std::string> body;
  std::optional<host::DraftReason> draft_reason;
  bool drafts_off = false;
  branch_locate::PublicationCheckouts checkouts;
  trailers::TrailerKeys trailer_keys;
  // Asked when the host holds no open change request for the branch, before one is opened: true
  // when the change request recorded for the branch has merged meanwhile, so there is nothing
  // left to open one for.
  std::function<bool()> merged_meanwhile;
};

// The follow-up once the change request is known: the host, the change request, whether it was
// found rather than opened, and the pushed tip.
using FollowChange = std::function<Result<PublicationOutcome>(host::RemoteHost&, const host::ChangeRequest&, bool,
                                                              const std::string&)>;

// Reuses the open change request from the branch into its base or opens one (a draft unless
// drafts are off and no draft reason is given), records the verified publication and hands
// over to `follow`, whose answer is returned unchanged.
Result<PublicationOutcome> open_or_find_change(const ChangeOpening& opening, const host::HostFactory& hosts,
                                               stream::EventStream& stream,
                                               const subject::Subject& subject, const std::string& pushed_tip,
                                               const FollowChange& follow);

// The fourth segment of the URL's path (the number of /{owner}/{name}/pull/{number}); empty
// when the path is shorter.
std::string change_id_of(const url::Url& change_url);

// Records change-opened for a change request adopted with --adopt, then records the branch as
// the head of that change request through `record_head`. Waits for no checks.
PublicationOutcome record_adopted_change(const std::string& base, const std::string& branch, stream::EventStream& stream,
                                         const url::Url& change_url,
                                         const std::function<void(const std::string&)>& record_head);

// The --defer-checks road after the push: the adopted change request recorded as this session's,
// with the branch as its head record.
PublicationOutcome push_into_adopted_draft(const std::string& base, const std::string& branch,
                                           stream::EventStream& stream, const url::Url& change_url);

}  // namespace korvel::publish
