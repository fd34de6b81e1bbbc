// Engines over a serialized keyword model, with every record and scratch block owned by the
// fixture: the fixed-point engine of n channels, and the float engine over the model converted
// to FEx.
//
//   kvtest::FixedEngine e(bytes, 1);       // mode 1, every entry enabled, sensitivity 0
//   e.param.mode = 3; e.init();            // 0
//   e.process(pcm.data(), 160);            // engine code
//   kvtest::FloatEngine f(bytes);          // mode 1, every entry enabled, sensitivity 20
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "KenvarSoundModel_FEx.h"
#include "gmm/driver/engine_driver.h"
#include "gmm/driver/engine_records.h"
#include "kenvar/kenvar_types.h"

namespace kvtest {

// Call init() after construction and again after changing param, then process() and result().
// param, report and the records hold raw pointers into the vectors below, so resizing one of those
// means setting its pointer again.
struct FixedEngine {
  FixedEngine(std::vector<u8> model_bytes, u32 channels, u8 mode = 1) : bytes(std::move(model_bytes)) {
    model = std::make_unique<_TBX_ModelType>();
    u16 K = 0, P = 0;
    // Clearing comes first so that fields not set below are zero when the engine reads param.
    std::memset(static_cast<void*>(&param), 0, sizeof param);
    param.model = bytes.data();
    param.modelSize = static_cast<u32>(bytes.size());
    // Needs the model pointer and size set just above; K + P then sizes the per-entry arrays.
    RudirEredazMultiKW_get_num_models(&param, &K, &P);
    entries = K + P;
    // The 8 spare elements keep the arrays non-empty even for a model with no entries.
    enable.assign(entries + 8, 1);
    sensitivity.assign(entries + 8, 0);
    levels.assign(entries + 8, 0);
    param.mode = mode;
    param.enable = enable.data();
    param.sensitivity = sensitivity.data();
    // entryCount is a u8, so this fits at most 255 entries.
    param.entryCount = static_cast<u8>(entries);
    param.gain = 256;
    param.channels = channels;
    param.switchLimit = 0x7FFFFFFF;
    param.secondThreshold = 75;
    param.agreementThreshold = 3276;
    records.resize(channels);
    // Sized before the loop, because growing it later would move the gates that the records point
    // to.
    gates.resize(channels);
    for (u32 c = 0; c < channels; ++c) {
      records[c] = std::make_unique<_RudirEredazMultiKWDataType>();
      std::memset(static_cast<void*>(records[c].get()), 0, sizeof(_RudirEredazMultiKWDataType));
      // All channels share one model, while each has its own record and gate.
      records[c]->model = model.get();
      records[c]->gate = &gates[c];
      ptrs.push_back(records[c].get());
    }
    report.levels = levels.data();
  }
  u32 init() {
    u32 size = 0;
    const u32 rc = RudirEredazMultiKW_get_size(&param, &size);
    // The added 100 tells a failure of the size query from one of the engine's init.
    if (rc != 0) return 100 + rc;
    // Blocks are made of u64 so that they start on 8 bytes. The extra word covers the remainder:
    // size 20 gives 3 words, or 24 bytes, and size 0 still gives one.
    scratch.assign(records.size(), std::vector<u64>(size / 8 + 1, 0));
    // Assigning scratch may move the blocks, so a repeated init() must collect their addresses
    // afresh.
    blocks.clear();
    for (auto& s : scratch) blocks.push_back(reinterpret_cast<u8*>(s.data()));
    return RudirEredazMultiKW_init(ptrs.data(), &param, blocks.data());
  }
  u32 process(i16* samples, u32 count) {
    // Every channel gets the same samples. Null samples are passed on as a null channel array, not
    // as an array of nulls.
    std::vector<i16*> s(records.size(), samples);
    return RudirEredazMultiKW_process(ptrs.data(), samples ? s.data() : nullptr, count, &param);
  }
  u16 result() {
    u16 status = 0;
    RudirEredazMultiKW_get_result(ptrs.data(), &report, &status, &param);
    return status;
  }
  _RudirEredazMultiKWDataType& ch(u32 c = 0) { return *records[c]; }

  std::vector<u8> bytes;
  std::unique_ptr<_TBX_ModelType> model;
  u32 entries = 0;
  std::vector<u8> enable, sensitivity, levels;
  _RudirEredazMultiKWParamType param;
  _RudirEredazMultiKWReportType report{};
  std::vector<std::unique_ptr<_RudirEredazMultiKWDataType>> records;
  std::vector<_SwMadDataType> gates;
  std::vector<_RudirEredazMultiKWDataType*> ptrs;
  std::vector<std::vector<u64>> scratch;
  std::vector<u8*> blocks;
};

// Follows the same order of calls as FixedEngine, with one channel and a single scratch block.
struct FloatEngine {
  explicit FloatEngine(std::vector<u8> bytes, u8 mode = 1) : source(std::move(bytes)) {
    fex.readFrom(source.data(), static_cast<u32>(source.size()));
    // The engine reads this copy of the converted model, not the source bytes, so both param.model
    // and param.modelSize come from buffer.
    buffer.assign(fex.getBuffer(), fex.getBuffer() + fex.getBufferSize());
    data = std::make_unique<_RudirEredazMultiKWDataType_f>();
    std::memset(static_cast<void*>(data.get()), 0, sizeof *data);
    std::memset(static_cast<void*>(&param), 0, sizeof param);
    param.model = buffer.data();
    param.modelSize = static_cast<u32>(buffer.size());
    param.mode = mode;
    param.gain = 256;
    u16 K = 0, P = 0;
    RudirEredazMultiKW_get_num_models_f(&param, &K, &P);
    entries = K + P;
    enable.assign(entries + 8, 1);
    sensitivity.assign(entries + 8, 20);
    levels.assign(entries + 8, 0);
    param.enable = enable.data();
    param.sensitivity = sensitivity.data();
    param.entryCount = static_cast<u8>(entries);
    param.epdOnset = 39.0625f;
    param.epdOffset = -86.28125f;
    // result() fills levels through this pointer, so read them there after the call.
    report.levels = levels.data();
  }
  u32 init() {
    u32 size = 0;
    const u32 rc = RudirEredazMultiKW_get_size_f(&param, &size);
    if (rc != 0) return 100 + rc;
    // Each init() starts from zeroed scratch, sized for the current param.
    arena.assign(size / 8 + 1, 0);
    return RudirEredazMultiKW_init_f(data.get(), &param, reinterpret_cast<u8*>(arena.data()));
  }
  u32 process(i16* samples, u32 count) { return RudirEredazMultiKW_process_f(data.get(), samples, count); }
  u16 result() {
    u16 status = 0;
    RudirEredazMultiKW_get_result_f(data.get(), &report, &status);
    return status;
  }
  _RudirEredazMultiKWDataType_f& ch() { return *data; }

  std::vector<u8> source, buffer;
  KenvarSoundModel_FEx fex;
  u32 entries = 0;
  std::vector<u8> enable, sensitivity, levels;
  std::unique_ptr<_RudirEredazMultiKWDataType_f> data;
  _RudirEredazMultiKWParamType_f param;
  _RudirEredazMultiKWReportType_f report{};
  std::vector<u64> arena;
};

// Speech-like PCM: a few harmonics with a slow envelope and a little noise, deterministic.
std::vector<i16> speech_like_pcm(u32 samples, u32 seed);

}  // namespace kvtest
