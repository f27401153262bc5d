/*
 * Pins down the behaviour of CTList: links in both directions, values against owned pointers,
 * copying, and the checks that abort on misuse. The Forward and Backward helpers turn a list into
 * a vector, so a broken link in either direction shows up as a wrong sequence. Tracked's static
 * counter is shared by the pointer tests, which compare it with absolute numbers, so each test has
 * to bring it back to zero. Removal without deletion leaves the objects to the test; the two
 * deleting operations must free each object exactly once.
 */
#include <gtest/gtest.h>

#include <ovcomm/containers>
#include <string>
#include <vector>

#include "support/list_walk.h"

namespace {

// Counts live instances so the tests can tell which operations delete elements.
struct Tracked {
  // Only the default constructor counts up, while the destructor always counts down. A copied
  // Tracked would therefore upset the balance, which is why the lists hold pointers.
  static int alive;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};
int Tracked::alive = 0;

using ovtest::Backward;
using ovtest::Forward;

TEST(CTList, AddHeadAndTailKeepBothDirectionsLinked) {
  CTList<int> list;
  EXPECT_TRUE(list.IsEmpty());
  list.AddHead(1);
  // The contents grow as 1, then 1 2, then 0 1 2, then 0 1 2 3, so both ends are extended while
  // the list already has nodes.
  list.AddTail(2);
  list.AddHead(0);
  list.AddTail(3);
  EXPECT_EQ(list.GetNumEntries(), 4u);
  EXPECT_EQ(Forward(list), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Backward(list), (std::vector<int>{3, 2, 1, 0}));
  EXPECT_EQ(list.GetHead(), 0);
  EXPECT_EQ(list.GetTail(), 3);
}

TEST(CTList, RemoveHeadAndTailUntilEmpty) {
  CTList<int> list;
  list.AddTail(7);
  EXPECT_EQ(list.RemoveHead(), 7);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetNumEntries(), 0u);
  list.AddTail(1);
  list.AddTail(2);
  list.AddTail(3);
  EXPECT_EQ(list.RemoveTail(), 3);
  EXPECT_EQ(list.RemoveHead(), 1);
  EXPECT_EQ(Forward(list), (std::vector<int>{2}));
  EXPECT_EQ(list.RemoveTail(), 2);
  EXPECT_TRUE(list.IsEmpty());
  // The emptied list links up again from nothing.
  list.AddHead(9);
  EXPECT_EQ(Backward(list), (std::vector<int>{9}));
}

TEST(CTList, ReferencesChangeElementsInPlace) {
  CTList<int> list;
  list.AddTail(1);
  list.AddTail(2);
  list.GetHead() = 10;
  // GetHead has also set the list's current position to the first node; GetNext steps from there
  // and returns a reference to the second element.
  list.GetNext() = 20;
  EXPECT_EQ(Forward(list), (std::vector<int>{10, 20}));
}

TEST(CTList, RemoveUnlinksEveryMatchWithoutDeleting) {
  Tracked* a = new Tracked;
  Tracked* b = new Tracked;
  CTList<Tracked*> list;
  list.AddTail(a);
  list.AddTail(b);
  list.AddTail(a);
  list.AddTail(a);
  // The argument names an element of the list itself.
  list.Remove(list.GetHead());
  // GetHead returned a reference into the first node, which is itself a match. A Remove that still
  // compared through it after freeing that node would read released memory and could miss the
  // other two.
  EXPECT_EQ(Forward(list), (std::vector<Tracked*>{b}));
  EXPECT_EQ(Tracked::alive, 2);
  delete a;
  delete b;
}

// The list holds values: every operation but the two that delete elements must compile and
// work for a non-pointer element type, a class type with its own storage included.
template <typename T>
class CTListOfValues : public ::testing::Test {};
using ValueTypes = ::testing::Types<int, std::string>;
TYPED_TEST_SUITE(CTListOfValues, ValueTypes);

// Declared without a body, so adding a type to ValueTypes without a specialization here fails the
// build instead of running with a made-up value.
template <typename T>
T Value(int i);
template <>
int Value<int>(int i) {
  return i;
}
template <>
std::string Value<std::string>(int i) {
  return "element number " + std::to_string(i) + " long enough not to fit a small string";
}

TYPED_TEST(CTListOfValues, EveryNonDeletingOperation) {
  using T = TypeParam;
  const T a = Value<T>(1), b = Value<T>(2), c = Value<T>(3);
  CTList<T> list;
  list.AddTail(a);
  list.AddTail(b);
  list.AddHead(a);
  list.AddTail(c);
  list.AddTail(a);
  EXPECT_EQ(list.GetNumEntries(), 5u);
  // The argument names an element of the list itself; every match goes.
  list.Remove(list.GetHead());
  // The list was a a b c a; three matches go, at the front and at the back, so both end pointers
  // have to move.
  EXPECT_EQ(Forward(list), (std::vector<T>{b, c}));
  EXPECT_EQ(Backward(list), (std::vector<T>{c, b}));
  list.Remove(Value<T>(9));  // no match: nothing changes
  EXPECT_EQ(list.GetNumEntries(), 2u);

  CTList<T> copy(list);
  // Writing through the copy's reference must not reach the source, which would happen if the two
  // shared nodes.
  copy.GetHead() = a;
  EXPECT_EQ(Forward(copy), (std::vector<T>{a, c}));
  EXPECT_EQ(Forward(list), (std::vector<T>{b, c}));
  copy = list;
  EXPECT_EQ(Forward(copy), (std::vector<T>{b, c}));

  EXPECT_EQ(list.RemoveTail(), c);
  EXPECT_EQ(list.RemoveHead(), b);
  EXPECT_TRUE(list.IsEmpty());
  list.Remove(a);  // on an empty list
  EXPECT_TRUE(list.IsEmpty());
  copy.Clear();
  EXPECT_EQ(copy.GetNumEntries(), 0u);
}

TEST(CTList, RemoveDataDeletesTheMatchOnce) {
  Tracked* a = new Tracked;
  Tracked* b = new Tracked;
  CTList<Tracked*> list;
  list.AddTail(b);
  list.AddTail(a);
  list.AddTail(b);
  list.RemoveData(b);
  // b sits in two nodes but is one object: the count falls from 2 to 1. Deleting per node would
  // free it twice.
  EXPECT_EQ(Tracked::alive, 1);
  EXPECT_EQ(Forward(list), (std::vector<Tracked*>{a}));
  list.ClearData();
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(CTList, ClearDataDeletesAnElementHeldTwiceOnce) {
  CTList<Tracked*> list;
  Tracked* a = new Tracked;
  Tracked* b = new Tracked;
  list.AddTail(a);
  list.AddTail(b);
  list.AddTail(a);
  list.AddHead(b);
  // The nodes are b a b a, four of them for two objects, so duplicates that are not adjacent have
  // to be recognised too.
  list.ClearData();
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(CTList, ClearReleasesNodesOnly) {
  // These objects live on the stack, so the list may only ever drop its nodes here; ClearData on a
  // filled list would delete memory that was not allocated with new.
  Tracked t[3];
  CTList<Tracked*> list;
  for (Tracked& x : t) list.AddTail(&x);
  list.Clear();
  EXPECT_EQ(Tracked::alive, 3);
  EXPECT_TRUE(list.IsEmpty());
  list.ClearData();  // on an empty list: nothing to delete
  EXPECT_EQ(Tracked::alive, 3);
}

TEST(CTList, CopyIsIndependentAndSharesValues) {
  CTList<int> source;
  source.AddTail(1);
  source.AddTail(2);
  source.AddTail(3);
  CTList<int> copy(source);
  EXPECT_EQ(copy.GetNumEntries(), 3u);
  EXPECT_EQ(Forward(copy), (std::vector<int>{1, 2, 3}));
  copy.GetHead() = 100;
  copy.RemoveTail();
  EXPECT_EQ(Forward(source), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Forward(copy), (std::vector<int>{100, 2}));
}

TEST(CTList, AssignmentReplacesNodes) {
  CTList<int> empty;
  CTList<int> other;
  other = empty;
  EXPECT_TRUE(other.IsEmpty());

  CTList<int> target;
  target.AddTail(5);
  target.AddTail(6);
  target = empty;
  EXPECT_TRUE(target.IsEmpty());
  EXPECT_EQ(target.GetNumEntries(), 0u);

  CTList<int> source;
  source.AddTail(1);
  source.AddTail(2);
  // Gives the target a node of its own again, so the assignment has something to replace rather
  // than append to.
  target.AddTail(9);
  target = source;
  EXPECT_EQ(Forward(target), (std::vector<int>{1, 2}));
  EXPECT_EQ(target.GetNumEntries(), 2u);
  // Self-assignment: releasing the old nodes before copying would leave nothing to copy.
  target = target;
  EXPECT_EQ(Forward(target), (std::vector<int>{1, 2}));
}

using CTListDeathTest = ::testing::Test;

TEST_F(CTListDeathTest, PreconditionsAbortNamingTheExpression) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork. Each death statement takes effect in the child only, so the parent's list is unchanged
  // afterwards.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CTList<int> list;
  EXPECT_DEATH(list.GetHead(), "head.*containers");
  EXPECT_DEATH(list.RemoveHead(), "head.*containers");
  EXPECT_DEATH(list.GetTail(), "tail.*containers");
  EXPECT_DEATH(list.RemoveTail(), "tail.*containers");
  EXPECT_DEATH(list.IsLast(), "pos.*containers");
  EXPECT_DEATH(list.IsFirst(), "pos.*containers");
  EXPECT_DEATH(list.GetNext(), "pos.*containers");
  list.AddTail(1);
  list.GetHead();
  // The check after the step fails: there is no next node.
  EXPECT_DEATH(list.GetNext(), "pos.*containers");
  // The failed GetNext moved the position in its child process only. Here it is still on the
  // single node, and stepping back from that node finds nothing either.
  EXPECT_DEATH(list.GetPrev(), "pos.*containers");
}

}  // namespace
