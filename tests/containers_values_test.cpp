// CTList holding plain values, built as a C++11 host builds it: every operation but RemoveData
// and ClearData must compile for an element type that is no pointer (nothing else deletes an
// element), and behave. Compiled with OVTEST_CALL_REMOVE_DATA or OVTEST_CALL_CLEAR_DATA, one of
// the two that delete is called on such a list too, which the list must refuse to compile.
#include <cstdio>
#include <ovcomm/containers>
#include <vector>

#include "support/list_walk.h"

namespace {

struct Point {
  int x;
  int y;
};

bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }

int failures = 0;

void Check(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "line %d: %s\n", line, what);
  ++failures;
}

#define CHECK(expr) Check((expr), #expr, __LINE__)

using ovtest::Backward;
using ovtest::Forward;

template <typename T>
std::vector<T> Of(const T& a, const T& b) {
  std::vector<T> v;
  v.push_back(a);
  v.push_back(b);
  return v;
}

template <typename T>
std::vector<T> Of(const T& a, const T& b, const T& c) {
  std::vector<T> v;
  v.push_back(a);
  v.push_back(b);
  v.push_back(c);
  return v;
}

// a, b, c and d are four different values.
template <typename T>
void Exercise(const T& a, const T& b, const T& c, const T& d) {
  CTList<T> list;
  CHECK(list.IsEmpty());
  CHECK(list.GetNumEntries() == 0u);
  list.Remove(a);  // nothing to remove
  CHECK(list.IsEmpty());

  list.AddTail(b);
  list.AddHead(a);
  list.AddTail(c);
  CHECK(list.GetNumEntries() == 3u);
  CHECK(Forward(list) == Of(a, b, c));
  CHECK(Backward(list) == Of(c, b, a));
  CHECK(list.GetHead() == a);
  CHECK(list.GetTail() == c);

  CTList<T> copy(list);
  CTList<T> assigned;
  assigned.AddTail(d);
  assigned = list;
  CHECK(Forward(copy) == Of(a, b, c));
  CHECK(Forward(assigned) == Of(a, b, c));

  // Remove takes every node that holds the value, and only those.
  list.AddTail(b);
  list.Remove(b);
  CHECK(list.GetNumEntries() == 2u);
  CHECK(Forward(list) == Of(a, c));
  CHECK(Backward(list) == Of(c, a));
  list.Remove(d);  // no match
  CHECK(list.GetNumEntries() == 2u);
  // A reference into the list itself.
  list.Remove(list.GetHead());
  CHECK(list.GetNumEntries() == 1u);
  CHECK(list.GetHead() == c);
  CHECK(list.IsFirst() && list.IsLast());

  CHECK(copy.RemoveHead() == a);
  CHECK(copy.RemoveTail() == c);
  CHECK(copy.RemoveTail() == b);
  CHECK(copy.IsEmpty());

  assigned.Clear();
  CHECK(assigned.IsEmpty());
  CHECK(assigned.GetNumEntries() == 0u);
  assigned.AddHead(d);
  CHECK(assigned.GetHead() == d);

#ifdef OVTEST_CALL_REMOVE_DATA
  list.RemoveData(c);
#endif
#ifdef OVTEST_CALL_CLEAR_DATA
  list.ClearData();
#endif
}

}  // namespace

int main() {
  Exercise<int>(1, 2, 3, 4);
  Point a = {1, 2};
  Point b = {3, 4};
  Point c = {5, 6};
  Point d = {1, 4};
  Exercise<Point>(a, b, c, d);
  if (failures != 0) {
    std::fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  std::printf("CTList of int and of a plain struct: every non-deleting operation as C++11\n");
  return 0;
}
