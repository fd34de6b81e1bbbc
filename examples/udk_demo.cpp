// Enroll a keyword of one's own from three recordings, then find it in a stream.
//
//   kenvar_udk_demo enroll --lm udk_lm.bin --phrase "open the window" --user alex --out kw.bin a.wav b.wav c.wav
//   kenvar_udk_demo detect --model kw.bin stream.wav
//
// Recordings are 16 kHz 16-bit mono PCM, as WAV or raw. Only the exported interface is used.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kenvarsoundmodel2vendor.h"
#include "wav_reader.h"
#include "xmo_api.h"

namespace {

// Offers two commands: enroll builds a model file from three recordings and a language model, and
// detect streams a recording through an engine set up from such a file. Enrollment checks the
// recordings, asks for the output size, allocates it and then creates the model. Detection reads
// the phrase and user from the container, feeds short chunks, asks for a result after each and
// resets the engine on a hit. The user is decided by a separate run over the audio around the hit.
// A library status that stops a command becomes its exit code.
constexpr u32 kFrameBytes = 320;
// Ten frames are 1600 samples, or 100 ms at 16 kHz, so a result is requested ten times per second
// of audio.
constexpr u32 kChunkFrames = 10;
constexpr u32 kEndTolerance = 20;
constexpr u32 kSensitivity = 69;
constexpr short kUserLevel = 69;
// Audio added around a detection for the user check: one second before it and 0.2 seconds after
// it.
constexpr u32 kLeadFrames = 100, kTailFrames = 20;

const char* status_name(u32 s) {
  switch (s) {
    case KENVAR_SUCCESS: return "SUCCESS";
    case KENVAR_FAILURE: return "FAILURE";
    case KENVAR_BAD_ARGUMENT: return "BAD_ARGUMENT";
    case KENVAR_UNKNOWN_KEYWORD: return "UNKNOWN_KEYWORD";
    case KENVAR_UNKNOWN_USER: return "UNKNOWN_USER";
    case KENVAR_PAIR_NOT_ACTIVE: return "PAIR_NOT_ACTIVE";
    case KENVAR_UNSUPPORTED_MODEL: return "UNSUPPORTED_MODEL";
    case KENVAR_PAIR_ALREADY_ACTIVE: return "PAIR_ALREADY_ACTIVE";
    case KENVAR_MERGE_CONFLICT: return "MERGE_CONFLICT";
    case KENVAR_BAD_EVENT_PAYLOAD: return "BAD_EVENT_PAYLOAD";
    case KENVAR_LAST_KEYWORD: return "LAST_KEYWORD";
    case KENVAR_NO_SPEECH: return "NO_SPEECH";
    case KENVAR_LOW_SNR: return "LOW_SNR";
    case KENVAR_RECORDING_TOO_SHORT: return "RECORDING_TOO_SHORT";
    case KENVAR_RECORDING_TOO_LONG: return "RECORDING_TOO_LONG";
    case KENVAR_RECORDINGS_INCONSISTENT: return "RECORDINGS_INCONSISTENT";
    case KENVAR_USER_DEFINED_KEYWORD: return "USER_DEFINED_KEYWORD";
    case KENVAR_UDK_TRAINING_REFUSED: return "UDK_TRAINING_REFUSED";
    case KENVAR_OUTPUT_TOO_SMALL: return "OUTPUT_TOO_SMALL";
    case KENVAR_ABNORMAL_USER_SCORES: return "ABNORMAL_USER_SCORES";
    case KENVAR_CORRUPT_MODEL: return "CORRUPT_MODEL";
    case KENVAR_MODEL_TYPE_EXISTS: return "MODEL_TYPE_EXISTS";
    case KENVAR_KEYWORD_CUT_OFF: return "KEYWORD_CUT_OFF";
    case KENVAR_KEYWORD_CLIPPED: return "KEYWORD_CLIPPED";
    default: return "UNKNOWN_STATUS";
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: kenvar_udk_demo enroll --lm <language model> --phrase \"<phrase>\" --user <name> --out <file>"
               " <rec1> <rec2> <rec3>\n"
               "       kenvar_udk_demo detect --model <file> <stream>\n"
               "recordings: WAV or raw, 16 kHz 16-bit mono PCM\n");
}

// Reports an unreadable file and an unsupported format with different messages. An empty file
// counts as raw PCM, so it returns true with no samples.
bool load_recording(const char* path, std::vector<short>& pcm) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!udkdemo::read_file(path, bytes)) {
    std::fprintf(stderr, "%s: cannot be read\n", path);
    return false;
  }
  if (!udkdemo::read_pcm(bytes.data(), bytes.size(), pcm, why)) {
    std::fprintf(stderr, "%s: %s\n", path, why.c_str());
    return false;
  }
  return true;
}

int enroll(int argc, char** argv) {
  const char *lmPath = nullptr, *phrase = nullptr, *user = nullptr, *outPath = nullptr;
  std::vector<const char*> recs;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // An option in last place has no value and lands among the recordings, so "a.wav b.wav c.wav
    // --user" ends in the usage text.
    const bool hasValue = i + 1 < argc;
    if (a == "--lm" && hasValue) lmPath = argv[++i];
    else if (a == "--phrase" && hasValue) phrase = argv[++i];
    else if (a == "--user" && hasValue) user = argv[++i];
    else if (a == "--out" && hasValue) outPath = argv[++i];
    else recs.push_back(argv[i]);
  }
  if (!lmPath || !phrase || !user || !outPath || recs.size() != 3) {
    usage();
    return KENVAR_BAD_ARGUMENT;
  }
  std::vector<uint8_t> lmBytes;
  if (!udkdemo::read_file(lmPath, lmBytes) || lmBytes.empty()) {
    std::fprintf(stderr, "%s: cannot be read\n", lmPath);
    return KENVAR_BAD_ARGUMENT;
  }
  // All three vectors get their full size here and are not resized later, which keeps the pointers
  // stored in r and rp valid through the library calls.
  std::vector<std::vector<short>> pcm(3);
  std::vector<kenvar_user_recording> r(3);
  std::vector<kenvar_user_recording*> rp(3);
  for (size_t i = 0; i < 3; ++i) {
    if (!load_recording(recs[i], pcm[i])) return KENVAR_BAD_ARGUMENT;
    r[i] = {pcm[i].data(), static_cast<u32>(pcm[i].size())};
    rp[i] = &r[i];
  }
  kenvar_language_model_type lm{lmBytes.data(), static_cast<u32>(lmBytes.size())};
  // Gives the calls below writable, NUL-terminated buffers in place of the const argument strings.
  std::string phraseCopy = phrase, userCopy = user;

  float snr = 0;
  u32 rc = checkRecordingsQuality(&lm, nullptr, 3, rp.data(), &snr);
  std::printf("checkRecordingsQuality: %s (snr %.1f dB)\n", status_name(rc), snr);
  if (rc != KENVAR_SUCCESS) return static_cast<int>(rc);

  u32 size = 0;
  // Takes the same phrase, user, recordings and language model as the creation call, because the
  // output buffer is allocated from this answer.
  rc = getUserDefinedKeywordSize(nullptr, phraseCopy.data(), userCopy.data(), nullptr, 3, rp.data(), &lm, &size);
  std::printf("getUserDefinedKeywordSize: %s (%u bytes)\n", status_name(rc), size);
  if (rc != KENVAR_SUCCESS) return static_cast<int>(rc);

  std::vector<u8> out(size);
  kenvar_model_type output{out.data(), size};
  // Reads as -32768 when cast to i16, which is what gets printed if the creation call fails
  // without storing a score.
  u16 score = 0x8000;
  rc = createUserDefinedKeywordModel(nullptr, phraseCopy.data(), userCopy.data(), nullptr, 3, rp.data(), &lm, &output,
                                     &score);
  std::printf("createUserDefinedKeywordModel: %s\n", status_name(rc));
  std::printf("matching score: %d\n", static_cast<int>(static_cast<i16>(score)));
  if (rc != KENVAR_SUCCESS) return static_cast<int>(rc);

  std::FILE* f = std::fopen(outPath, "wb");
  // The length comes from the output record handed to the creation call, not from the vector.
  // Closing is part of the test because buffered bytes may reach the disk only then, so a write
  // error can first show up there.
  if (!f || std::fwrite(out.data(), 1, output.size, f) != output.size || std::fclose(f) != 0) {
    std::fprintf(stderr, "%s: cannot be written\n", outPath);
    return KENVAR_FAILURE;
  }
  std::printf("wrote %s (%u bytes)\n", outPath, output.size);
  return 0;
}

// The container's keyword model (type-1 entry), its phrase and its user.
struct KeywordEntry {
  kenvar_model_type model{};
  char phrase[KENVAR_MAX_STRING_BYTES] = {};
  char user[KENVAR_MAX_STRING_BYTES] = {};
};

// Fills the entry from the container's directory. The names are read from the type-1 model itself,
// not from the container, and a directory without such a model gives KENVAR_CORRUPT_MODEL.
u32 keyword_entry(kenvar_model_type* container, KeywordEntry& e) {
  xmo_parsed_info info{};
  u32 written = 0;
  u32 rc = xmoGet(container, XMO_ID_DIRECTORY, &info, sizeof info, &written);
  if (rc != KENVAR_SUCCESS) return rc;
  // The second bound keeps the index within the maximum even if numModels is larger. The loop does
  // not stop at a match, so the last type-1 entry wins.
  for (u32 i = 0; i < info.numModels && i < KENVAR_MAX_INDIVIDUAL_MODELS; ++i)
    if (info.models[i].type == 1) e.model = {info.models[i].data, info.models[i].size};
  if (e.model.data == nullptr) return KENVAR_CORRUPT_MODEL;
  char* p = e.phrase;
  // One name of room, matching the single buffer behind p.
  u16 count = 1;
  rc = getKeywordPhrases(&e.model, &count, &p);
  if (rc != KENVAR_SUCCESS) return rc;
  char* u = e.user;
  count = 1;
  rc = getUserNames(&e.model, &count, &u);
  if (rc != KENVAR_SUCCESS) return rc;
  // A model without users still leaves a printable name in the entry.
  if (count == 0) std::strcpy(e.user, KENVAR_NONE_STRING);
  return KENVAR_SUCCESS;
}

// The user when the pair's level over the detection and its surroundings reaches the level.
const char* verified_user(KeywordEntry& e, std::vector<short>& stream, i32 start, i32 end) {
  const i64 frames = static_cast<i64>(stream.size() / (kFrameBytes / 2));
  // Widened to i64 before the subtraction: start 40 gives -60, which is then clamped to 0, while
  // 32-bit arithmetic with the unsigned constant would wrap to a huge frame number.
  i64 from = static_cast<i64>(start) - kLeadFrames, to = static_cast<i64>(end) + kTailFrames;
  if (from < 0) from = 0;
  if (to > frames) to = frames;
  if (to <= from) return KENVAR_NONE_STRING;
  // A view into the stream, not a copy. For a detection over frames 350 to 420 in a long enough
  // stream, it starts at sample 40000 (frame 250) and holds 190 frames, or 30400 samples.
  kenvar_user_recording rec{stream.data() + from * (kFrameBytes / 2), static_cast<u32>((to - from) * (kFrameBytes / 2))};
  short level = 0;
  const u32 rc = xmo::runsUserKeywordDetection(xmo::KENVAR_RUN_KEYWORD_USER, &e.model, &rec, e.phrase, e.user, &level);
  // A failed run is reported like a level that is too low, so the detection is still printed,
  // without a user.
  return rc == KENVAR_SUCCESS && level >= kUserLevel ? e.user : KENVAR_NONE_STRING;
}

// Any argument that is not "--model" with a value is taken as the stream path, and the last one
// wins.
int detect(int argc, char** argv) {
  const char *modelPath = nullptr, *streamPath = nullptr;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model" && i + 1 < argc) modelPath = argv[++i];
    else streamPath = argv[i];
  }
  if (!modelPath || !streamPath) {
    usage();
    return KENVAR_BAD_ARGUMENT;
  }
  std::vector<uint8_t> modelBytes;
  std::vector<short> stream;
  if (!udkdemo::read_file(modelPath, modelBytes) || modelBytes.empty()) {
    std::fprintf(stderr, "%s: cannot be read\n", modelPath);
    return KENVAR_BAD_ARGUMENT;
  }
  if (!load_recording(streamPath, stream)) return KENVAR_BAD_ARGUMENT;
  kenvar_model_type container{modelBytes.data(), static_cast<u32>(modelBytes.size())};
  KeywordEntry entry;
  u32 rc = keyword_entry(&container, entry);
  if (rc != KENVAR_SUCCESS) {
    std::fprintf(stderr, "%s: no keyword model (%s)\n", modelPath, status_name(rc));
    return static_cast<int>(rc);
  }

  void* handle = nullptr;
  rc = xmoInit(&handle, XMO_ID_INIT, nullptr, nullptr, container.data, container.size);
  if (rc != KENVAR_SUCCESS) {
    std::fprintf(stderr, "xmoInit: %s\n", status_name(rc));
    return static_cast<int>(rc);
  }
  xmo_param_record params{};
  params.detector.endTolerance = kEndTolerance;
  params.detector.sensitivity = kSensitivity;
  rc = xmoSet(handle, XMO_ID_PARAMS, &params, sizeof params);
  // The reset runs only if the parameters were accepted, so rc keeps the first failure.
  if (rc == KENVAR_SUCCESS) rc = xmoSet(handle, XMO_ID_RESET, nullptr, 0);
  if (rc != KENVAR_SUCCESS) {
    std::fprintf(stderr, "xmoSet: %s\n", status_name(rc));
    // From xmoInit onwards the handle has to be destroyed on every way out; the earlier returns
    // have none to release.
    xmoSet(handle, XMO_ID_DESTROY, nullptr, 0);
    return static_cast<int>(rc);
  }

  // A last partial frame is dropped: 16100 samples give 100 frames and leave 100 samples unused.
  const u32 totalFrames = static_cast<u32>(stream.size() / (kFrameBytes / 2));
  u32 fed = 0, base = 0;  // frames fed in all, and before the last reset
  while (fed < totalFrames && rc == KENVAR_SUCCESS) {
    // The last chunk may be shorter: 25 frames are fed as 10, 10 and 5.
    const u32 n = totalFrames - fed < kChunkFrames ? totalFrames - fed : kChunkFrames;
    rc = xmoProcess(handle, nullptr, reinterpret_cast<i8*>(stream.data() + fed * (kFrameBytes / 2)), nullptr,
                    n * kFrameBytes, nullptr, XMO_ID_PROCESS);
    fed += n;
    if (rc != KENVAR_SUCCESS) break;
    xmo_vad_result result{};
    u32 written = 0;
    rc = xmoGet(handle, XMO_ID_RESULT, &result, sizeof result, &written);
    // A failed request also takes this continue; the loop condition then sees rc and ends the
    // loop.
    if (rc != KENVAR_SUCCESS || !result.detected) continue;
    // Result frames count from the last reset, so base turns them into stream positions: base 500
    // and startFrame 30 give frame 530, printed as 5.30 seconds.
    const i32 start = static_cast<i32>(base) + result.startFrame, end = static_cast<i32>(base) + result.endFrame;
    const char* who = verified_user(entry, stream, start, end);
    std::printf("detection start=%.2f end=%.2f keyword=\"%s\" user=\"%s\"\n", start * 0.01, end * 0.01, entry.phrase,
                who);
    rc = xmoSet(handle, XMO_ID_RESET, nullptr, 0);
    // Has to move together with the reset, or later detections would be printed too early and the
    // user check would read the wrong audio.
    base = fed;
  }
  if (rc != KENVAR_SUCCESS) std::fprintf(stderr, "detection stopped: %s\n", status_name(rc));
  // The status of the destroy call is dropped, so the exit code still tells how detection ended.
  xmoSet(handle, XMO_ID_DESTROY, nullptr, 0);
  return static_cast<int>(rc);
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name and the command, so the handlers see only their own arguments.
  if (argc >= 2 && std::strcmp(argv[1], "enroll") == 0) return enroll(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "detect") == 0) return detect(argc - 2, argv + 2);
  usage();
  return KENVAR_BAD_ARGUMENT;
}
