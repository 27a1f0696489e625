#pragma once
// The one reading scheme of the retirement records, shared by their readers: a record given as
// an object (members in document order, exact keys, a repeated member refused at once, members
// of other names skipped, the first missing required member named) or as an array of its
// values in declared order; and word sets given as a string or as {"word": null}.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "records/json.hpp"
#include "records/bind.hpp"

namespace korvel::records::retirement {

struct StructSlot {
  std::string_view name;
  bool required = true;  // in the object form
  std::function<records::JsonStatus(const records::Value&)> read;
  bool may_end_early = false;  // in the array form: none when the array ends before it
};

// What a member of no slot's name meets: it is passed over, or refused naming every slot.
enum class OtherMembers { skip, refuse };

// An object's members into their slots: each at most once, every required one present.
records::JsonStatus read_members(const records::Value& object, const records::ReadCtx& ctx,
                                 std::vector<StructSlot>& slots, OtherMembers others);

// type_name: "AnyRetirement" gives "struct AnyRetirement" in the refusals.
records::JsonStatus read_struct(const records::Value& v, const records::ReadCtx& ctx, std::string_view type_name,
                                std::vector<StructSlot>& slots);

// A word of a set, or the refusal: an unknown word names every word of the set in order.
records::JsonResult<std::size_t> read_word_index(const records::Value& v, const records::ReadCtx& ctx,
                                                 std::span<const std::string_view> words);

template <class E>
records::JsonResult<E> read_word_of(const records::Value& v, const records::ReadCtx& ctx,
                                 std::span<const std::string_view> words) {
  auto k = read_word_index(v, ctx, words);
  if (!k) return std::move(k).error();
  return static_cast<E>(*k);
}

std::span<const std::string_view> holder_kind_words();
std::span<const std::string_view> retirement_class_words();
std::span<const std::string_view> keep_reason_words();
std::span<const std::string_view> retirement_trigger_words();
std::span<const std::string_view> retirement_mode_words();

}  // namespace korvel::records::retirement
