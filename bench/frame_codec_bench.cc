// Building each outgoing frame kind, and reassembling and parsing notified frames that arrive in
// 20-byte chunks (the target is under 1 us per frame).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ble/frame_codec.h"
#include "key_protocol/zebran.pb.h"

namespace {

constexpr size_t kWorkBufferSize = 100;
constexpr size_t kChunkSize = 20;
const uint8_t kKeyId[kKeyIdLength] = {0xA1, 0xB2, 0xC3, 0xD4};
const uint8_t kTag[kTagLength] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string PhoneKey() {
  std::string key(65, '\0');
  key[0] = 0x04;
  for (size_t i = 1; i < key.size(); ++i) key[i] = static_cast<char>(i);
  return key;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void BM_EncodeRKEAction(benchmark::State& state) {
  uint8_t work[kWorkBufferSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeRKEAction(RKE_ACTION_OPEN_FRUNK, work, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeRKEAction);

void BM_EncodeAuthenticationResponse(benchmark::State& state) {
  uint8_t work[kWorkBufferSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encodeAuthenticationResponse(AUTHENTICATION_LEVEL_DRIVE, work, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeAuthenticationResponse);

void BM_EncodeWhitelistRemoveKey(benchmark::State& state) {
  const std::string key = PhoneKey();
  uint8_t work[kWorkBufferSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeWhitelistRemoveKey(Bytes(key), key.size(), work, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeWhitelistRemoveKey);

void BM_EncodeWhitelistAddKey(benchmark::State& state) {
  const std::string key = PhoneKey();
  uint8_t work[kWorkBufferSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeWhitelistAddKey(Bytes(key), key.size(), 30, work, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeWhitelistAddKey);

void BM_EncodeInformationRequestFrame(benchmark::State& state) {
  uint8_t work[kWorkBufferSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeInformationRequestFrame(INFORMATION_REQUEST_TYPE_GET_COUNTER,
                                                           work, kKeyId, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeInformationRequestFrame);

// An encrypted command as the session logic sends it: the payload wrapped in place.
void BM_EncodeSignedMessageFrameAesGcm(benchmark::State& state) {
  uint8_t work[kWorkBufferSize];
  uint32_t counter = 0;
  for (auto _ : state) {
    const size_t length = encodeRKEAction(RKE_ACTION_UNLOCK, work, sizeof work);
    benchmark::DoNotOptimize(encodeSignedMessageFrame(SIGNATURE_TYPE_AES_GCM, work, length, kTag,
                                                      ++counter, work, kKeyId, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeSignedMessageFrameAesGcm);

// The largest frame the phone builds: an 88-byte whitelist addition presenting the key.
void BM_EncodeSignedMessageFramePresentKey(benchmark::State& state) {
  const std::string key = PhoneKey();
  uint8_t work[kWorkBufferSize];
  for (auto _ : state) {
    const size_t length = encodeWhitelistAddKey(Bytes(key), key.size(), 30, work, sizeof work);
    benchmark::DoNotOptimize(encodeSignedMessageFrame(SIGNATURE_TYPE_PRESENT_KEY, work, length,
                                                      nullptr, 0, work, nullptr, sizeof work));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeSignedMessageFramePresentKey);

// Received frames of each shape the vehicle sends, framed and cut into 20-byte chunks.
std::vector<std::string> NotifiedChunks(int kind) {
  FromZEBRANMessage message;
  switch (kind) {
    case 0: {
      VehicleStatus* status = message.mutable_vehiclestatus();
      status->set_vehiclelockstate(VEHICLELOCKSTATE_LOCKED);
      status->mutable_closurestatuses()->set_reartrunk(CLOSURESTATE_OPEN);
      status->mutable_closurestatuses()->set_chargeport(CLOSURESTATE_AJAR);
      break;
    }
    case 1: {
      SessionInfo* session = message.mutable_sessioninfo();
      session->set_token(std::string(16, 'T'));
      session->set_counter(4242);
      session->set_publickey(PhoneKey());
      break;
    }
    case 2: {
      WhitelistEntryInfo* entry = message.mutable_whitelistentryinfo();
      entry->mutable_keyid()->set_publickeysha1(kKeyId, sizeof kKeyId);
      entry->mutable_publickey()->set_publickeyraw(PhoneKey());
      for (int p : {1, 2, 3, 4}) entry->add_permissions(static_cast<WhitelistKeyPermission_E>(p));
      break;
    }
    default: {
      CommandStatus* status = message.mutable_commandstatus();
      status->set_operationstatus(OPERATIONSTATUS_ERROR);
      status->mutable_signedmessagestatus()->set_counter(7);
      status->mutable_signedmessagestatus()->set_signedmessageinformation(
          SIGNEDMESSAGE_INFORMATION_FAULT_AES_DECRYPT_AUTH);
      break;
    }
  }
  const std::string body = message.SerializeAsString();
  std::string frame = {static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  frame += body;
  std::vector<std::string> chunks;
  for (size_t i = 0; i < frame.size(); i += kChunkSize)
    chunks.push_back(frame.substr(i, kChunkSize));
  return chunks;
}

void BM_ReassembleAndParse(benchmark::State& state) {
  const std::vector<std::string> chunks = NotifiedChunks(static_cast<int>(state.range(0)));
  size_t frame_bytes = 0;
  for (const std::string& chunk : chunks) frame_bytes += chunk.size();
  FrameReassembler reassembler;
  for (auto _ : state) {
    const FromZEBRANMessage* message = nullptr;
    for (const std::string& chunk : chunks) {
      message = reassembler.AppendChunk(Bytes(chunk), chunk.size());
    }
    if (message == nullptr) state.SkipWithError("frame did not complete");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}
BENCHMARK(BM_ReassembleAndParse)
    ->ArgName("kind")  // 0 vehicle status, 1 session info, 2 whitelist entry, 3 command status
    ->DenseRange(0, 3);

}  // namespace
