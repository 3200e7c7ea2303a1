#pragma once

#include <cassert>

namespace http {

template <class T>
class IntrusiveList;

// The links by which an object stands in an IntrusiveList; an object is in one list at a time.
// A debug build also keeps the list it is in, to check each move against it.
template <class T>
struct ListLinks {
    T* previous = nullptr;
    T* next = nullptr;
#ifndef NDEBUG
    const IntrusiveList<T>* list = nullptr;
#endif
};

// A doubly linked list of objects that carry their own links (a `links` member), so that an
// object moves between lists, or leaves one, in constant time and without allocating. The list
// owns nothing: whoever keeps the lists decides when an object is freed.
template <class T>
class IntrusiveList {
  public:
    T* first() const { return first_; }
    bool empty() const { return first_ == nullptr; }

    // The object is in no list.
    void pushBack(T& item) {
        assert(item.links.list == nullptr && "pushed while in a list");
        item.links.previous = last_;
        item.links.next = nullptr;
        (last_ != nullptr ? last_->links.next : first_) = &item;
        last_ = &item;
#ifndef NDEBUG
        item.links.list = this;
#endif
    }

    // The object is in this list: taken out of another, it would corrupt both.
    void remove(T& item) {
        assert(item.links.list == this && "removed from a list it is not in");
        (item.links.previous != nullptr ? item.links.previous->links.next : first_) =
            item.links.next;
        (item.links.next != nullptr ? item.links.next->links.previous : last_) =
            item.links.previous;
        item.links = {};
    }

  private:
    T* first_ = nullptr;
    T* last_ = nullptr;
};

}  // namespace http
