// For each raw 16 kHz 16-bit mono file: the splitter's speech segments (batch defaults) and the
// feature frames of the whole recording in modes 0 and 1, as the tables are trained on them.
//
//   udk_features OUTDIR a.raw b.raw ...
// writes OUTDIR/a.seg (per segment four little-endian i32: detector begin, detector end, copied
// begin, copied end, in frames), OUTDIR/a.f0 and OUTDIR/a.f1 (39 little-endian i16 per frame).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "EndPointDetection.h"
#include "enroll/features/RudirEredazFeatureExtraction.h"

namespace {

bool writeFile(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(out);
}

std::string stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool dumpFeatures(const KenvarUserRecording& rec, int mode, const std::string& path) {
  RudirEredazFeatureExtraction fx;
  if (fx.Init() != 0) return false;
  const KenvarAudioFeatureBuffer buf = fx.ExtractionFeatures(rec, mode);
  fx.Release();
  std::vector<i16> flat;
  for (u32 t = 0; t < buf.getNumFrames(); ++t)
    for (u64 d = 0; d < buf.features[t].size(); ++d) flat.push_back(buf.features[t][d]);
  return writeFile(path, flat.data(), flat.size() * sizeof(i16));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR file.raw...\n", argv[0]);
    return 2;
  }
  const std::string outDir = argv[1];
  std::unique_ptr<endpoint_detector_param_type> params(EndPointDetection::createEpdParamsForBatch(nullptr));
  if (!params) return 1;
  for (int a = 2; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      return 1;
    }
    std::vector<short> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<short>(static_cast<u16>(static_cast<u8>(bytes[2 * i])) | static_cast<u16>(static_cast<u8>(bytes[2 * i + 1])) << 8);
    const KenvarUserRecording rec(pcm.data(), static_cast<u32>(pcm.size()));
    const zeb::vector<KenvarUserRecordingSegment> segs = KenvarUserRecordingSpliter::split(rec, params.get(), 0);
    std::vector<i32> bounds;
    for (u32 s = 0; s < segs.size(); ++s) {
      bounds.insert(bounds.end(), {segs[s].speechBeginFrame, segs[s].speechEndFrame, segs[s].beginFrame, segs[s].endFrame});
    }
    const std::string base = outDir + "/" + stem(argv[a]);
    if (!writeFile(base + ".seg", bounds.data(), bounds.size() * sizeof(i32)) ||
        !dumpFeatures(rec, 0, base + ".f0") || !dumpFeatures(rec, 1, base + ".f1")) {
      std::fprintf(stderr, "cannot write %s.*\n", base.c_str());
      return 1;
    }
  }
  return 0;
}
