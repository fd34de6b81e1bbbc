// A handle of the online detection interface for tests: created on a container, destroyed at
// the end (checking that destroy succeeds), with the feed, parameter and result calls.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kenvarsoundmodel2vendor.h"

namespace kvtest {

struct HandleUnderTest {
  explicit HandleUnderTest(std::vector<u8> c) : container(std::move(c)) {
    rc = xmoInit(&h, XMO_ID_INIT, nullptr, nullptr, container.data(), static_cast<u32>(container.size()));
  }
  ~HandleUnderTest() {
    if (h != nullptr) {
      EXPECT_EQ(xmoSet(h, XMO_ID_DESTROY, nullptr, 0), 0u);
    }
  }
  HandleUnderTest(const HandleUnderTest&) = delete;
  HandleUnderTest& operator=(const HandleUnderTest&) = delete;

  // `count` frames of 160 samples in one call.
  u32 feed(const i16* frames, u32 count) {
    return xmoProcess(h, nullptr, reinterpret_cast<i8*>(const_cast<i16*>(frames)), nullptr, 320 * count, nullptr,
                      XMO_ID_PROCESS);
  }
  u32 set(u32 tolerance, u32 sensitivity) {
    xmo_param_record r{};
    r.detector.endTolerance = tolerance;
    r.detector.sensitivity = sensitivity;
    return xmoSet(h, XMO_ID_PARAMS, &r, sizeof r);
  }
  xmo_vad_result result() {
    xmo_vad_result r{};
    u32 written = 0;
    EXPECT_EQ(xmoGet(h, XMO_ID_RESULT, &r, sizeof r, &written), 0u);
    return r;
  }

  std::vector<u8> container;
  void* h = nullptr;
  u32 rc = 99;
};

}  // namespace kvtest
