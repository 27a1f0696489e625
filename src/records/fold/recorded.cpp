/*
 * Renders recorded folds as one line of text and hashes that text. render names the members of a
 * fold and calls r on each; the r overloads call one another down to strings, booleans and enum
 * words, and the helpers of debug_render join the pieces. records_digest hashes the rendered list,
 * so a changed label, member order, enum word or separator gives a different digest for the same
 * data.
 */
#include "records/fold/recorded.hpp"

#include "records/debug_render.hpp"

namespace korvel::records::fold {

// Drops each '-' or '_' and raises the letter after it, as well as the first: "on-conflict"
// becomes "OnConflict". Other characters are kept as they are, and an empty word gives an empty
// name.
std::string camel_name(std::string_view word) {
  std::string out;
  bool upper = true;
  for (char c : word) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    // Plain ASCII arithmetic, so the result does not depend on the locale.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

namespace {

// Joins several lambdas into one callable for std::visit. The using line makes their call
// operators overload one another, and a variant alternative that no lambda accepts fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string r(const std::string& s) { return render_text(s); }
// A string literal passed to r would choose this overload, because pointer to bool ranks before
// the conversion to std::string; pass a std::string.
std::string r(bool b) { return render_bool(b); }
// The type's name goes around the text, so the same text held as a Sha and as an ObjectId renders
// differently.
std::string r(const Stamp& v) { return render_wrapper("Stamp", render_text(v.text)); }
std::string r(const ObjectId& v) { return render_wrapper("ObjectId", render_text(v.text)); }
std::string r(const Sha& v) { return render_wrapper("Sha", render_text(v.text)); }
std::string r(const ArtifactId& v) { return render_wrapper("ArtifactId", render_text(v.text)); }
std::string r(const Url& v) { return render_wrapper("Url", render_text(v.text)); }
// The rendered name comes from the enum's word, so changing a word also changes the digest of
// records that hold it.
template <class E>
std::string r_word(E e) {
  return camel_name(word(e));
}
std::string r(HolderKind v) { return r_word(v); }
std::string r(RetirementClass v) { return r_word(v); }
std::string r(RetirementMode v) { return r_word(v); }
std::string r(RetirementTrigger v) { return r_word(v); }
std::string r(KeepReason v) { return r_word(v); }
std::string r(MergePathVerdict v) { return r_word(v); }
std::string r(const Labels& m) { return render_text_map(m); }

// Every rendering, declared up front so the generic ones below find them all.
std::string r(const Opened& v);
std::string r(const RecordedLanding& v);
std::string r(const DraftState& v);
std::string r(const DescribedReport& v);
std::string r(const PreservedRecord& v);
std::string r(const MergePathReport& v);
std::string r(const SupersessionRecord& v);
std::string r(const RetirementProof& v);
std::string r(const SupersededBy& v);
std::string r(const BranchHolder& v);
std::string r(const FailedHolder& v);
std::string r(const RetiredRecord& v);
std::string r(const Proofs& v);
template <class T>
std::string r(const Stamped<T>& v);

// A type held directly in an optional or vector needs its r declared above these templates.
// Argument-dependent lookup does not reach into an unnamed namespace, so an overload declared
// later is not found when the template is instantiated. A present empty string gives Some(""),
// distinct from None.
template <class T>
std::string r(const std::optional<T>& v) {
  return v ? render_option(r(*v)) : render_option(std::nullopt);
}
template <class T>
std::string r(const std::vector<T>& list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& i : list) items.push_back(r(i));
  return render_list(items);
}

std::string r(const Opened& v) {
  return render_record("Opened", {{"url", r(v.url)}, {"id", r(v.id)}, {"base", r(v.base)}});
}
std::string r(const RecordedLanding& v) {
  return render_record("RecordedLanding", {{"commit", r(v.commit)}, {"head", r(v.head)}, {"change", r(v.change)}});
}
// The outer name is the DraftState alternative and the inner one the value it holds, the same
// nesting as Asked around its request.
std::string r(const AwaitingChecks&) { return render_wrapper("AwaitingChecks", "AwaitingChecks"); }
std::string r(const DraftRequest& v) {
  return std::visit(Overloaded{[](const AwaitingRelease& a) {
                                 return render_record("AwaitingRelease", {{"awaiting", r(a.awaiting)},
                                                                          {"target", r(a.target)},
                                                                          {"reference", r(a.reference)},
                                                                          {"because", r(a.because)}});
                               },
                               [](const Held& h) { return render_record("Held", {{"because", r(h.because)}}); }},
                    v);
}
std::string r(const DraftState& v) {
  return std::visit(Overloaded{[](const AwaitingChecks& a) { return r(a); },
                               [](const Asked& a) { return render_wrapper("Asked", r(a.request)); }},
                    v);
}
std::string r(const DescribedReport& v) {
  return render_record("DescribedReport", {{"at", r(v.at)}, {"artifact", r(v.artifact)}, {"title", r(v.title)}});
}
std::string r(const OnOrigin& v) {
  return render_record("OnOrigin", {{"remote", r(v.remote)}, {"commit", r(v.commit)}});
}
std::string r(const PreservedRecord& v) {
  return render_record("PreservedRecord", {{"branch", r(v.branch)}, {"on_origin", r(v.on_origin)}});
}
std::string r(const MergePathReport& v) {
  return render_record("MergePathReport",
                       {{"verdict", r(v.verdict)}, {"log", r(v.log)}, {"recorded_by", r(v.recorded_by)}});
}
// Labelled Change or Commit rather than by the type names ChangeLanding and CommitLanding.
std::string r(const SupersessionLanding& v) {
  return std::visit(Overloaded{[](const ChangeLanding& c) { return render_wrapper("Change", r(c.url)); },
                               [](const CommitLanding& c) { return render_wrapper("Commit", r(c.commit)); }},
                    v);
}
std::string r(const SupersessionRecord& v) {
  return render_record("SupersessionRecord", {{"identity", r(v.identity)},
                                              {"branch", r(v.branch)},
                                              {"superseded_by", r(v.superseded_by)},
                                              {"landing", r(v.landing)},
                                              {"labels", r(v.labels)}});
}
std::string r(const RetirementProof& v) {
  return std::visit(
      Overloaded{[](const MergedChangeRequest& m) {
                   // The members are wrapped in Url and Sha here so that they render in the same
                   // form as members that already have those types.
                   return render_record("MergedChangeRequest",
                                        {{"change_url", r(Url{m.change_url})}, {"head", r(Sha{m.head})}});
                 },
                 [](const records::RecordedLanding& l) {
                   // The records:: qualifier selects the outer namespace's type, and this
                   // rendering shows its commit alone, while the overload for the unqualified name
                   // also shows head and change.
                   return render_record("RecordedLanding", {{"commit", r(Sha{l.commit})}});
                 },
                 [](const ContentIdentical& c) {
                   return render_record("ContentIdentical", {{"base_commit", r(Sha{c.base_commit})}});
                 }},
      v);
}
std::string r(const SupersededBy& v) {
  return render_record("SupersededBy", {{"branch", r(v.branch)}, {"landing", r(v.landing)}, {"labels", r(v.labels)}});
}
std::string r(const BranchHolder& v) {
  return render_record("BranchHolder", {{"kind", r(v.kind)}, {"location", r(v.location)}});
}
std::string r(const FailedHolder& v) {
  return render_record("FailedHolder", {{"kind", r(v.kind)}, {"location", r(v.location)}, {"error", r(v.error)}});
}
// The member klass is rendered as "class", a reserved word in C++ that cannot name a member.
std::string r(const RetiredPayload& v) {
  return render_record("RetiredPayload", {{"identity", r(v.identity)},
                                          {"branch", r(v.branch)},
                                          {"tip", r(v.tip)},
                                          {"class", r(v.klass)},
                                          {"reason", r(v.reason)},
                                          {"proof", r(v.proof)},
                                          {"superseded_by", r(v.superseded_by)},
                                          {"differing_paths", r(v.differing_paths)},
                                          {"mode", r(v.mode)},
                                          {"trigger", r(v.trigger)},
                                          {"deleted", r(v.deleted)},
                                          {"failed", r(v.failed)},
                                          {"slots_returned", r(v.slots_returned)},
                                          {"run_roots_removed", r(v.run_roots_removed)},
                                          {"sessions_closed", r(v.sessions_closed)}});
}
std::string r(const RetiredRecord& v) {
  return render_record("RetiredRecord", {{"payload", r(v.payload)}, {"at", r(v.at)}});
}
// Defined below overloads such as the one for OnOrigin, which are not declared up front, so that
// r(v.value) can find them.
template <class T>
std::string r(const Stamped<T>& v) {
  return render_record("Stamped", {{"at", r(v.at)}, {"value", r(v.value)}});
}
std::string r(const Proofs& v) {
  return render_record("Proofs", {{"opened", r(v.opened)}, {"landing", r(v.landing)}});
}
std::string r(const ProofScope& v) {
  return std::visit(Overloaded{[](const RepositoryScope& s) { return render_wrapper("Repository", r(s.identity)); },
                               [](const LabelledScope& l) { return render_wrapper("Labelled", r(l.label)); }},
                    v);
}
// Writes the braces itself because render_map orders by a string key, while the keys here are
// ProofScope variants. An empty map gives "{}".
std::string r(const std::map<ProofScope, Proofs>& m) {
  // Ascending key order: the map's own order (labelled keys first, each kind by byte order).
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += r(k) + ": " + r(v);
  }
  return out + "}";
}

}  // namespace

// The list is kept by hand: a member added to Recorded must be added here too, or a change in it
// would leave the digest the same. An absent optional still appears, as None.
std::string render(const Recorded& v) {
  return render_record("Recorded", {{"token", r(v.token)},
                                    {"identity", r(v.identity)},
                                    {"branch", r(v.branch)},
                                    {"proofs", r(v.proofs)},
                                    {"draft", r(v.draft)},
                                    {"lifted", r(v.lifted)},
                                    {"described", r(v.described)},
                                    {"on_origin", r(v.on_origin)},
                                    {"asked_the_host_to_land", r(v.asked_the_host_to_land)},
                                    {"merge_path", r(v.merge_path)},
                                    {"superseded", r(v.superseded)},
                                    {"retired", r(v.retired)},
                                    {"gaps", r(v.gaps)}});
}

std::string render(const std::vector<Recorded>& folds) {
  std::vector<std::string> items;
  items.reserve(folds.size());
  for (const auto& f : folds) items.push_back(render(f));
  return render_list(items);
}

// The order of the folds counts, since the list is rendered as given: the same folds in another
// order give another digest. An empty vector hashes the text "[]".
std::string records_digest(const std::vector<Recorded>& folds) { return sha256_hex_of(render(folds)); }

}  // namespace korvel::records::fold
