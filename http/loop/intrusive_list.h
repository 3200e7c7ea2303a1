#pragma once

namespace http {

// The links by which an object stands in an IntrusiveList; an object is in one list at a time.
template <class T>
struct ListLinks {
    T* previous = nullptr;
    T* next = nullptr;
};

// A doubly linked list of objects that carry their own links (a `links` member), so that an
// object moves between lists, or leaves one, in constant time and without allocating. The list
// owns nothing: whoever keeps the lists decides when an object is freed.
template <class T>
class IntrusiveList {
  public:
    T* first() const { return first_; }
    bool empty() const { return first_ == nullptr; }

    void pushBack(T& item) {
        item.links = {last_, nullptr};
        (last_ != nullptr ? last_->links.next : first_) = &item;
        last_ = &item;
    }

    void remove(T& item) {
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
