/*
 * Walks the red-black tree and its ordered linked list separately and requires both to give the
 * same keys. The recursive walk checks colours, parent links and black heights while it gathers
 * keys and a count, which the map-level check compares with size() and with the list between the
 * sentinels. The tests build maps by calling find and passing the nil node it returns to insert,
 * then run that check along the way. The last one applies it to the tree inside a parameter store.
 */
#include "zeb/zeb_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ParamParser.h"

namespace {

using Map = zeb::map<unsigned long, zeb::variant>;
using Node = Map::Node;

// Checks the subtree below n; returns its black height, appends its keys in order.
int checkSubtree(const Node* n, const Node* parent, std::vector<unsigned long>& keys, u64& count) {
  EXPECT_EQ(n->parent, parent);
  // A leaf is a real node flagged nil, and its parent link has already been checked above, so
  // leaves under different parents cannot share one node.
  if (n->nil) {
    EXPECT_EQ(n->colour, zeb::kMapBlack);
    EXPECT_EQ(n->left, nullptr);
    EXPECT_EQ(n->right, nullptr);
    return 1;
  }
  if (n->colour == zeb::kMapRed) {
    EXPECT_EQ(n->left->colour, zeb::kMapBlack) << "red node with a red child";
    EXPECT_EQ(n->right->colour, zeb::kMapBlack) << "red node with a red child";
  }
  const int lh = checkSubtree(n->left, n, keys, count);
  keys.push_back(n->key);
  ++count;
  const int rh = checkSubtree(n->right, n, keys, count);
  EXPECT_EQ(lh, rh) << "black heights differ below key " << n->key;
  // Nil counts 1 and a red node adds nothing: a black root with two red children gets 1 from each
  // side and returns 2.
  return lh + (n->colour == zeb::kMapBlack ? 1 : 0);
}

// Red-black properties, search order, parent links, and the ordered list between the sentinels.
void expectValidMap(const Map& m) {
  const Node* root = m.root();
  EXPECT_EQ(root->colour, zeb::kMapBlack);
  std::vector<unsigned long> keys;
  u64 count = 0;
  checkSubtree(root, nullptr, keys, count);
  EXPECT_EQ(count, m.size());
  // The strict comparison rejects duplicates as well as wrong order.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);

  const Node* begin = m.beginSentinel();
  const Node* end = m.endSentinel();
  EXPECT_TRUE(begin->nil);
  EXPECT_TRUE(end->nil);
  std::vector<unsigned long> listed;
  const Node* prev = begin;
  for (const Node* n = m.first(); !n->nil; n = n->next) {
    EXPECT_EQ(n->prev, prev);
    listed.push_back(n->key);
    prev = n;
    // A cycle in the list would never reach a nil node. Stopping at count + 1 entries ends the
    // loop, and the length mismatch then fails the comparison below.
    if (listed.size() > count) break;
  }
  EXPECT_EQ(listed, keys);
  // In an empty map the nil root itself is linked between the two sentinels.
  if (count == 0) {
    EXPECT_EQ(begin->next, root);
    EXPECT_EQ(root->prev, begin);
    EXPECT_EQ(root->next, end);
    EXPECT_EQ(end->prev, root);
  } else {
    EXPECT_EQ(prev->next, end);
    EXPECT_EQ(end->prev, prev);
  }
}

zeb::variant valueOf(unsigned long k) {
  zeb::variant v{};
  std::memcpy(v.value, &k, sizeof(k));
  v.tag = zeb::kTagInt64U;
  return v;
}

TEST(ZebMap, NewNodeAndEmptyMap) {
  Node* n = zeb::allocMapNode<unsigned long, zeb::variant>();
  EXPECT_EQ(n->colour, zeb::kMapBlack);
  EXPECT_EQ(n->nil, 1);
  EXPECT_EQ(n->key, 0u);
  EXPECT_EQ(n->value.tag, 0u);
  EXPECT_EQ(n->prev, nullptr);
  EXPECT_EQ(n->left, nullptr);
  zeb::deallocMapNode(n);
  // nullptr gives nothing to deduce the types from, so they are spelled out.
  zeb::deallocMapNode<unsigned long, zeb::variant>(nullptr);

  Map m;
  EXPECT_TRUE(m.root()->nil);
  // A miss returns a nil node rather than a null pointer.
  EXPECT_EQ(m.find(5), m.root());
  expectValidMap(m);
}

TEST(ZebMap, StaysValidRedBlackTreeWithOrderedList) {
  struct Order {
    const char* name;
    std::vector<unsigned long> keys;
  };
  std::vector<Order> orders(3);
  orders[0].name = "ascending";
  orders[1].name = "descending";
  orders[2].name = "random";
  std::mt19937_64 rng(12345);
  for (unsigned long i = 0; i < 600; ++i) {
    orders[0].keys.push_back(i * 3);
    // The smallest key is 100000 - 599 * 7 = 95807, so the unsigned subtraction does not wrap.
    orders[1].keys.push_back(100000 - i * 7);
    orders[2].keys.push_back(rng() % 5000);  // with repeats: present keys are found, not inserted
  }
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    Map m;
    u64 inserted = 0;
    for (size_t i = 0; i < o.keys.size(); ++i) {
      const unsigned long k = o.keys[i];
      Node* at = m.find(k);
      // The nil node is the place where k belongs, so it must be used before another insert
      // changes the tree.
      if (at->nil) {
        Node* node = m.insert(at, k, valueOf(k));
        EXPECT_EQ(node->key, k);
        ++inserted;
      }
      if (i % 50 == 0) expectValidMap(m);
    }
    expectValidMap(m);
    EXPECT_EQ(m.size(), inserted);
    for (unsigned long k : o.keys) {
      const Node* n = m.find(k);
      ASSERT_FALSE(n->nil);
      unsigned long stored;
      std::memcpy(&stored, n->value.value, sizeof(stored));
      EXPECT_EQ(stored, k);
    }
    m.clear();
    expectValidMap(m);
    // A cleared map must accept the same find and insert sequence as a new one.
    m.insert(m.find(1), 1, valueOf(1));
    expectValidMap(m);
  }
}

TEST(ZebMap, ParameterStoreTreeAfterManySets) {
  ParamParser store;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with 1000, so the 500 remainders are distinct (0, 919, 838, ...) and
    // the final size is exactly 500.
    const std::string key = "key_" + std::to_string(i * 7919 % 1000);
    ASSERT_EQ(store.setInt32(key.c_str(), i), 0u);
  }
  expectValidMap(store.entries());
  EXPECT_EQ(store.entries().size(), 500u);
}

}  // namespace
