// FIFO of finished end-point segments.
#include "EndPointDetection.h"

// Both pointers are null exactly when the queue is empty; Push and Clear rely on this. The queue
// owns its nodes.
EndPointQueue::EndPointQueue() : head_(nullptr), tail_(nullptr) {}

EndPointQueue::~EndPointQueue() { Clear(); }

int EndPointQueue::Push(int begin, int end, float snr) {
  Node* node = new Node{begin, end, snr, nullptr};
  if (tail_ == nullptr) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  tail_ = node;
  return 1;
}

int EndPointQueue::Pop(int* begin, int* end, float* snr) {
  if (head_ == nullptr) return 0;
  Node* node = head_;
  if (begin != nullptr) *begin = node->begin;
  if (end != nullptr) *end = node->end;
  if (snr != nullptr) *snr = node->snr;
  head_ = node->next;
  // Without this, the next Push would link its node to a deleted one.
  if (head_ == nullptr) tail_ = nullptr;
  delete node;
  return 1;
}

int EndPointQueue::ModifyTailEndPosition(int end, float snr) {
  if (tail_ == nullptr) return 0;
  tail_->end = end;
  tail_->snr = snr;
  return 1;
}

// Tests the newest segment, the one ModifyTailEndPosition can change: an end at 100 with gap 50 is
// ready from frame 150.
int EndPointQueue::IsReady(int frame, int gap) const {
  if (tail_ == nullptr) return 0;
  return static_cast<long long>(frame) - tail_->end >= gap ? 1 : 0;
}

int EndPointQueue::Clear() {
  while (head_ != nullptr) {
    Node* next = head_->next;
    delete head_;
    head_ = next;
  }
  tail_ = nullptr;
  return 1;
}
