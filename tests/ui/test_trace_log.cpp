// The exchange's trace: a stream starts from a head, reads the changes in
// order, and the oldest changes past the bound fold into the head.

#include <gtest/gtest.h>

#include "ev40/ui/exchange.h"

namespace ev40::ui {
namespace {

TEST(TraceLog, AStreamStartsAtTheHeadAndReadsChangesInOrder) {
  Exchange ex;
  std::vector<TraceChange> out;
  TraceHead head;
  uint64_t from = ~uint64_t(0);
  EXPECT_FALSE(ex.trace_since(from, 10, out, &head)) << "no trace yet";
  ex.trace_begin("[1,2]", {0, 7}, 5);
  std::vector<TraceChange> add = {{10, 0, 1}, {10, 1, 8}, {12, 0, 0}};
  ex.trace_append(add);
  EXPECT_TRUE(add.empty());
  ASSERT_TRUE(ex.trace_since(from, 10, out, &head));
  ASSERT_TRUE(head.signals_json);
  EXPECT_EQ(*head.signals_json, "[1,2]");
  EXPECT_EQ(head.values, (std::vector<uint64_t>{0, 7}));
  EXPECT_EQ(head.time, 5u);
  EXPECT_EQ(from, 0u);
  EXPECT_TRUE(out.empty());
  head = {};
  ASSERT_TRUE(ex.trace_since(from, 2, out, &head));
  EXPECT_FALSE(head.signals_json);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].t, 10u);
  EXPECT_EQ(out[1].v, 8u);
  ASSERT_TRUE(ex.trace_since(from, 2, out, &head));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].t, 12u);
  EXPECT_EQ(from, 3u);
  EXPECT_EQ(ex.trace_end(), 3u);
}

TEST(TraceLog, TheOldestChangesFoldIntoTheHeadAndALateStreamStartsAgain) {
  Exchange ex;
  ex.trace_begin("[1]", {0}, 0);
  std::vector<TraceChange> add;
  const size_t n = Exchange::kTraceKept + 3;
  for (size_t i = 0; i < n; ++i) add.push_back({Picos(i + 1), 0, i + 1});
  ex.trace_append(add);
  std::vector<TraceChange> out;
  TraceHead head;
  uint64_t from = 1;  // dropped already
  ASSERT_TRUE(ex.trace_since(from, 1, out, &head));
  ASSERT_TRUE(head.signals_json);
  EXPECT_EQ(head.first, 3u);
  EXPECT_EQ(head.values[0], 3u) << "the value after the last change dropped";
  EXPECT_EQ(head.time, 3u);
  EXPECT_EQ(from, 3u);
  head = {};
  ASSERT_TRUE(ex.trace_since(from, 1, out, &head));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].v, 4u);
  EXPECT_EQ(ex.trace_end(), n);
}

// The board went back in time and on: the changes after the moment go, and
// a stream that had read them (or not yet) starts again from the head, so
// that it never mixes the old future's changes with the new one's.
TEST(TraceLog, ACutDropsTheFutureAndEveryStreamStartsAgain) {
  Exchange ex;
  ex.trace_begin("[1]", {0}, 0);
  std::vector<TraceChange> add = {{10, 0, 1}, {20, 0, 0}, {30, 0, 1}};
  ex.trace_append(add);
  std::vector<TraceChange> out;
  TraceHead head;
  uint64_t read_all = 3, read_some = 1;
  ASSERT_TRUE(ex.trace_cut(15));
  std::vector<TraceChange> next = {{16, 0, 5}, {17, 0, 6}};
  ex.trace_append(next);
  for (uint64_t* from : {&read_all, &read_some}) {
    head = {};
    ASSERT_TRUE(ex.trace_since(*from, 10, out, &head));
    ASSERT_TRUE(head.signals_json) << "a stream goes on past the cut";
    head = {};
    ASSERT_TRUE(ex.trace_since(*from, 10, out, &head));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].t, 10u);
    EXPECT_EQ(out[1].v, 5u);
    EXPECT_EQ(out[2].v, 6u);
  }
  // Begun again (a cut behind the folded head): numbered past it all too.
  uint64_t from = ex.trace_end();
  ex.trace_begin("[1]", {6}, 17);
  std::vector<TraceChange> more = {{18, 0, 7}};
  ex.trace_append(more);
  head = {};
  ASSERT_TRUE(ex.trace_since(from, 10, out, &head));
  ASSERT_TRUE(head.signals_json);
  EXPECT_EQ(head.values[0], 6u);
}

}  // namespace
}  // namespace ev40::ui
