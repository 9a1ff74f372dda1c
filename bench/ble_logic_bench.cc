// CPU cost of the phone key's session logic on the in-process link to the simulated vehicle, with
// no latency: one full set-up (connection to the complete state, both sides' work included), and
// one keyless-entry command from the call to the frame handed to the transport.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ble/ble_logic.h"
#include "ble/phone_key_native_client.h"
#include "ble/testing/direct_vehicle_link.h"
#include "ble/testing/memory_phone_key_client.h"
#include "client/keychain_access_helper.h"
#include "client/ov_client_native.h"
#include "key_protocol/zebran.pb.h"
#include "platform/application/bundle.h"
#include "platform/dispatch/manual_time.h"
#include "platform/foundation/test_support.h"
#include "sim/vehicle/vehicle_sim.h"

namespace {

constexpr const char* kEmail = "bench.owner@example.com";
constexpr const char* kVin = "5YJ3E1EA7KF317042";

// Takes the frames and nothing else, so that a command's cost ends where the transport's begins.
class FrameCounter final : public PhoneKeyTransport {
 public:
  void sendBLECommandNSData(std::span<const uint8_t> frame, int32_t,
                            CompletionHandler completion) override {
    ++frames;
    bytes += frame.size();
    if (completion) completion({{"success", true}});
  }
  int64_t getCenterEndpointPeripheralState() override { return kPeripheralStateConnected; }
  void log(std::string_view) override {}
  void sendCryptoKeyUpdate(bool, bool, bool, uint32_t) override {}
  void sendWhiteListUpdate(int32_t, bool) override {}
  void sendCryptoInitializationVectorUpdate(uint32_t) override {}
  void sendProtobufStatusUpdate(bool, bool, bool, bool, bool, bool, bool) override {}

  size_t frames = 0;
  size_t bytes = 0;
};

// A signed-in phone whose key the vehicle knows, on the direct link; the set-up not yet run.
class Bench {
 public:
  explicit Bench(std::shared_ptr<PhoneKeyClient> client) {
    KeychainAccessHelper::sharedInstance().setUpWithAppPrefix("BENCHPREFX",
                                                              "com.orvanemotors.OrvaneApp");
    OVCrypto::KeyRef public_key, private_key;
    if (OVCrypto::loadKeyPair(*client, &public_key, &private_key, kEmail) !=
            CryptoError::kSuccess &&
        OVCrypto::generateKeyPair(*client, &public_key, &private_key, kEmail) !=
            CryptoError::kSuccess) {
      std::abort();
    }
    sim::VehicleSimOptions options;
    options.whitelist.push_back(
        {sim::Bytes(public_key->public_point().begin(), public_key->public_point().end()),
         {WHITELISTKEYPERMISSION_LOCAL_UNLOCK}});
    vehicle = sim::VehicleSim::Create(kVin, options);
    link = std::make_shared<DirectVehicleLink>(vehicle, queues.cbcentral);
    logic = BLELogic::Create(link, std::move(client), queues);
    link->Attach(logic);
    logic->VINChanged(kVin);
    logic->authDidChange(kEmail);
    env.RunUntilIdle();
  }

  void SetUp() {
    link->Connect();
    env.RunUntilIdle();
    if (logic->state() != LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE) std::abort();
  }

  platform::dispatch::ManualTimeEnvironment env;
  PhoneKeyQueues queues = PhoneKeyQueues::Create();
  std::shared_ptr<sim::VehicleSim> vehicle;
  std::shared_ptr<DirectVehicleLink> link;
  std::shared_ptr<BLELogic> logic;
};

platform::foundation::ScopedTempHome& Home() {
  static auto* home = new platform::foundation::ScopedTempHome();
  return *home;
}

void BM_FullSetUp(benchmark::State& state) {
  Home();
  Bench bench(std::make_shared<MemoryPhoneKeyClient>());
  for (auto _ : state) {
    // Forgetting the vehicle's key and the session key makes the next connection do it all.
    bench.logic->VINChanged(kVin);
    bench.SetUp();
    state.PauseTiming();
    bench.link->ClearRecords();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullSetUp)->Unit(benchmark::kMillisecond);

void RunCommands(benchmark::State& state, std::shared_ptr<PhoneKeyClient> client) {
  Bench bench(std::move(client));
  bench.SetUp();
  auto counter = std::make_shared<FrameCounter>();
  bench.logic->setTransport(counter);
  for (auto _ : state) {
    bench.logic->sendRKEAction(RKE_ACTION_UNLOCK, nullptr);
    bench.env.RunUntilIdle();
  }
  if (counter->frames != static_cast<size_t>(state.iterations())) std::abort();
  state.counters["frame_bytes"] = static_cast<double>(counter->bytes) / counter->frames;
}

// The counter kept in memory: the session logic's own cost.
void BM_Command(benchmark::State& state) {
  Home();
  RunCommands(state, std::make_shared<MemoryPhoneKeyClient>());
}
BENCHMARK(BM_Command)->Unit(benchmark::kMicrosecond);

// The counter in the keychain, as in the application (one read and one synced write for each block
// of MessageCounters::kBlockSize commands).
void BM_CommandWithKeychainCounter(benchmark::State& state) {
  Home();
  static const auto* client_native = new OVClientNative(
      std::make_shared<const platform::application::Bundle>(Home().path() / "app"));
  RunCommands(state, std::make_shared<OVClientNativePhoneKeyClient>(*client_native, nullptr));
}
BENCHMARK(BM_CommandWithKeychainCounter)->Unit(benchmark::kMicrosecond);

}  // namespace
