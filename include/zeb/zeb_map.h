// zeb::map: an insert-only red-black tree whose absent children are real nil-leaf nodes, with
// all key nodes also on a doubly linked list in ascending key order between two sentinels.
// Keys and values are plain data (copied bytewise); there is no removal of single keys.
#pragma once

#include <cstdlib>
#include <type_traits>

#include "kenvar/kenvar_types.h"

namespace zeb {

template <typename K, typename V>
struct MapNode {
  K key;
  V value;
  u8 colour;  // 1 black, 0 red
  u8 nil;     // 1 for a nil leaf or a sentinel
  MapNode* prev;
  MapNode* next;
  MapNode* parent;
  MapNode* left;
  MapNode* right;
};

constexpr u8 kMapBlack = 1;
constexpr u8 kMapRed = 0;

// A new node: all zero except colour black and nil set.
template <typename K, typename V>
MapNode<K, V>* allocMapNode() {
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>);
  auto* node = static_cast<MapNode<K, V>*>(std::calloc(1, sizeof(MapNode<K, V>)));
  if (node == nullptr) std::abort();
  node->colour = kMapBlack;
  node->nil = 1;
  return node;
}

// Frees a node after its left and right subtrees; null is ignored.
template <typename K, typename V>
void deallocMapNode(MapNode<K, V>* node) {
  if (node == nullptr) return;
  deallocMapNode(node->left);
  deallocMapNode(node->right);
  std::free(node);
}

template <typename K, typename V>
class map {
 public:
  using Node = MapNode<K, V>;

  map() : begin_(allocMapNode<K, V>()), end_(allocMapNode<K, V>()) { resetRoot(); }
  map(const map&) = delete;
  map& operator=(const map&) = delete;
  ~map() {
    deallocMapNode(root_);
    std::free(begin_);
    std::free(end_);
  }

  // The key node of `key`, or the nil leaf where the search for it ended (smaller keys to the
  // left, larger or equal to the right).
  Node* find(const K& key) const {
    Node* n = root_;
    while (!n->nil && !(n->key == key)) n = key < n->key ? n->left : n->right;
    return n;
  }

  // Turns the nil leaf `leaf` (from find, for an absent key) into the node of key and value,
  // links it into the ordered list and restores the red-black properties.
  Node* insert(Node* leaf, const K& key, const V& value) {
    leaf->key = key;
    leaf->value = value;
    leaf->nil = 0;
    leaf->left = allocMapNode<K, V>();
    leaf->left->parent = leaf;
    leaf->right = allocMapNode<K, V>();
    leaf->right->parent = leaf;
    ++size_;
    if (leaf == root_) {
      // The root keeps the list links to the sentinels that the nil root had.
      leaf->colour = kMapBlack;
      return leaf;
    }
    leaf->colour = kMapRed;
    Node* p = leaf->parent;
    if (p->key < key) {
      leaf->prev = p;
      leaf->next = p->next;
    } else {
      leaf->prev = p->prev;
      leaf->next = p;
    }
    leaf->prev->next = leaf;
    leaf->next->prev = leaf;
    repair(leaf);
    return leaf;
  }

  // Frees every key node and leaves an empty map.
  void clear() {
    deallocMapNode(root_);
    resetRoot();
  }

  u64 size() const { return size_; }
  Node* root() const { return root_; }
  Node* beginSentinel() const { return begin_; }
  Node* endSentinel() const { return end_; }
  // First key node in ascending order; a nil node when the map is empty. Follow `next` while the
  // node is not nil.
  Node* first() const { return begin_->next; }

 private:
  void resetRoot() {
    root_ = allocMapNode<K, V>();
    root_->prev = begin_;
    root_->next = end_;
    begin_->next = root_;
    end_->prev = root_;
    size_ = 0;
  }

  void replaceChild(Node* oldChild, Node* newChild) {
    Node* p = oldChild->parent;
    newChild->parent = p;
    if (p == nullptr) {
      root_ = newChild;
    } else if (p->left == oldChild) {
      p->left = newChild;
    } else {
      p->right = newChild;
    }
  }

  static Node*& child(Node* n, bool right) { return right ? n->right : n->left; }

  // Rotation about x: a left rotation (toLeft) lifts x's right child into x's place, a right
  // rotation its left child.
  void rotate(Node* x, bool toLeft) {
    Node* y = child(x, toLeft);
    child(x, toLeft) = child(y, !toLeft);
    child(x, toLeft)->parent = x;
    replaceChild(x, y);
    child(y, !toLeft) = x;
    x->parent = y;
  }

  void repair(Node* z) {
    while (z->parent != nullptr && z->parent->colour == kMapRed) {
      Node* p = z->parent;
      Node* g = p->parent;  // a red parent is never the root
      const bool parentIsLeft = p == g->left;
      Node* uncle = child(g, parentIsLeft);
      if (uncle->colour == kMapRed) {
        p->colour = kMapBlack;
        uncle->colour = kMapBlack;
        g->colour = kMapRed;
        z = g;
        continue;
      }
      if (z == child(p, parentIsLeft)) {
        // Inner grandchild: first rotate it above its parent (double rotation).
        rotate(p, parentIsLeft);
        p = z;
      }
      rotate(g, !parentIsLeft);
      p->colour = kMapBlack;
      g->colour = kMapRed;
      break;
    }
    root_->colour = kMapBlack;
  }

  Node* root_ = nullptr;
  Node* begin_ = nullptr;
  Node* end_ = nullptr;
  u64 size_ = 0;
};

}  // namespace zeb
