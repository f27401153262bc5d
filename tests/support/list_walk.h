// A list's elements in order, walked with its own cursor from the head or from the tail. Kept
// to C++11, since the value-list test is built as a C++11 host.
#pragma once

#include <ovcomm/containers>
#include <vector>

namespace ovtest {

template <typename T>
std::vector<T> Forward(CTList<T>& list) {
  std::vector<T> out;
  if (list.IsEmpty()) return out;
  for (T* p = &list.GetHead();; p = &list.GetNext()) {
    out.push_back(*p);
    if (list.IsLast()) break;
  }
  return out;
}

template <typename T>
std::vector<T> Backward(CTList<T>& list) {
  std::vector<T> out;
  if (list.IsEmpty()) return out;
  for (T* p = &list.GetTail();; p = &list.GetPrev()) {
    out.push_back(*p);
    if (list.IsFirst()) break;
  }
  return out;
}

}  // namespace ovtest
