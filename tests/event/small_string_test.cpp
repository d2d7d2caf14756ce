#include "event/small_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvane::event {
namespace {

using Text = SmallString<8>;

const std::string kShort = "fe80::1";             // fits inside
const std::string kLong = "2001:db8::dead:beef";  // on the heap

TEST(SmallString, HoldsAnyLengthAndKeepsItThroughCopiesAndMoves) {
  for (const std::string& value : {std::string(), kShort, std::string(8, 'x'), kLong}) {
    SCOPED_TRACE(value);
    Text text = value;
    EXPECT_EQ(text, value);
    EXPECT_EQ(text.size(), value.size());

    Text copy = text;
    EXPECT_EQ(copy, value);
    Text moved = std::move(text);
    EXPECT_EQ(moved, value);
    EXPECT_TRUE(text.empty());  // NOLINT: a moved-from text is empty, and usable
    text = kShort;
    EXPECT_EQ(text, kShort);

    Text assigned;
    assigned = kLong;
    assigned = std::move(moved);
    EXPECT_EQ(assigned, value);
    assigned = copy;
    EXPECT_EQ(assigned, value);
  }
}

TEST(SmallString, AssignsFromItsOwnBytes) {
  // A part of its own text, inline or on the heap, into a shorter or equal place.
  for (const std::string& value : {kShort, kLong}) {
    SCOPED_TRACE(value);
    Text whole = value;
    whole = whole.view();
    EXPECT_EQ(whole, value);
    Text tail = value;
    tail = tail.view().substr(2);
    EXPECT_EQ(tail, value.substr(2));
    Text head = value;
    head = head.view().substr(0, 3);  // from the heap back inside
    EXPECT_EQ(head, value.substr(0, 3));
  }
}

}  // namespace
}  // namespace orvane::event
