// The intrusive list: order kept through moves, and in debug builds, a move that does not match
// the list an object is in stops the process instead of corrupting two lists.

#include "http/loop/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
    int id;
    http::ListLinks<Item> links;
};

std::vector<int> ids(const http::IntrusiveList<Item>& list) {
    std::vector<int> all;
    for (const Item* item = list.first(); item != nullptr; item = item->links.next) {
        all.push_back(item->id);
    }
    return all;
}

TEST(IntrusiveList, KeepsOrderWhenItemsLeaveFromAnyPlaceAndMove) {
    Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}};
    http::IntrusiveList<Item> one;
    http::IntrusiveList<Item> other;
    for (Item* item : {&a, &b, &c, &d}) one.pushBack(*item);
    one.remove(b);  // the middle
    other.pushBack(b);
    one.remove(a);  // the first
    one.remove(d);  // the last
    other.pushBack(d);
    EXPECT_EQ(ids(one), std::vector<int>({3}));
    EXPECT_EQ(ids(other), std::vector<int>({2, 4}));
    one.remove(c);
    EXPECT_TRUE(one.empty());
    one.pushBack(a);  // back in a list after leaving one
    EXPECT_EQ(ids(one), std::vector<int>({1}));
}

#ifndef NDEBUG
// Only debug builds keep the list each object is in.
TEST(IntrusiveListDeathTest, AnItemLeavesOnlyTheListItIsIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Item a{1, {}}, b{2, {}};
    http::IntrusiveList<Item> one;
    http::IntrusiveList<Item> other;
    one.pushBack(a);
    other.pushBack(b);
    EXPECT_DEATH(other.remove(a), "removed from a list it is not in");
    Item loose{3, {}};
    EXPECT_DEATH(one.remove(loose), "removed from a list it is not in");
}

TEST(IntrusiveListDeathTest, AnItemIsPushedOnlyWhenInNoList) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Item a{1, {}};
    http::IntrusiveList<Item> one;
    http::IntrusiveList<Item> other;
    one.pushBack(a);
    EXPECT_DEATH(other.pushBack(a), "pushed while in a list");
    EXPECT_DEATH(one.pushBack(a), "pushed while in a list");
}
#endif

}  // namespace
