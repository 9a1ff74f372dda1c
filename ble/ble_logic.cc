/*
 * Drives a phone-key handshake with a vehicle over a pluggable transport. It loads or makes an
 * account key pair, requests and parses the vehicle's ephemeral public key, derives a shared
 * session key by ECDH, and then asks for whitelist, permission, status and counter information.
 * All handshake state lives in session_ and is changed on the logic queue; public entry points
 * reach it through OnSession or a blocking Sync. runStateMachine posts run(), which picks a step
 * from session_.state; request steps send a frame, park in a waiting state and arm a one-shot
 * timer on the main queue, which re-sends the request if the state is still waiting when it fires.
 * An account change wipes all key material, a VIN change only the vehicle-side keys, and the name
 * helpers turn enum values into log strings.
 */
#include "ble/ble_logic.h"

#include <cstdarg>
#include <utility>

#include "key_protocol/zebran.pb.h"
#include "platform/crashkit/crashkit.h"
#include "platform/foundation/hex.h"
#include "platform/foundation/log.h"
#include "platform/security/bytes.h"

using platform::dispatch::DispatchQueue;
using platform::dispatch::Timer;

namespace {

// Stands in until the transport registers itself: nothing reaches a vehicle.
class NoTransport final : public PhoneKeyTransport {
 public:
  // Fails every send at once through the completion, so a caller waiting on a command still gets
  // an answer while no transport is registered.
  void sendBLECommandNSData(std::span<const uint8_t> /*frame*/, int32_t /*destination*/,
                            CompletionHandler completion) override {
    if (completion) completion({{"success", false}, {"error", "PHONE_KEY_NO_PERIPHERALS"}});
  }
  int64_t getCenterEndpointPeripheralState() override { return 0; }
  // Logging still reaches the system log, so lines written before a transport registers are not
  // dropped.
  void log(std::string_view message) override { platform::foundation::SystemLog(message); }
  void sendCryptoKeyUpdate(bool, bool, bool, uint32_t) override {}
  void sendWhiteListUpdate(int32_t, bool) override {}
  void sendCryptoInitializationVectorUpdate(uint32_t) override {}
  void sendProtobufStatusUpdate(bool, bool, bool, bool, bool, bool, bool) override {}
};

// Substitutes a NoTransport for a null transport, so transport_ is never null and no call through
// it needs a check.
std::shared_ptr<PhoneKeyTransport> OrNoTransport(std::shared_ptr<PhoneKeyTransport> transport) {
  if (transport) return transport;
  return std::make_shared<NoTransport>();
}

}  // namespace

// ---- Creation and queues ----

std::shared_ptr<BLELogic> BLELogic::Create(std::shared_ptr<PhoneKeyTransport> transport,
                                           std::shared_ptr<PhoneKeyClient> client,
                                           PhoneKeyQueues queues) {
  // Instances are always owned by a shared_ptr, which every queued callback relies on: they
  // capture weak_from_this(), and that is empty without shared ownership.
  return std::shared_ptr<BLELogic>(
      new BLELogic(std::move(transport), std::move(client), std::move(queues)));
}

// counters_ is built from client_ after client_ has received the moved pointer, which holds only
// because client_ is declared before counters_.
BLELogic::BLELogic(std::shared_ptr<PhoneKeyTransport> transport,
                   std::shared_ptr<PhoneKeyClient> client, PhoneKeyQueues queues)
    : transport_(OrNoTransport(std::move(transport))),
      client_(std::move(client)),
      queues_(std::move(queues)),
      counters_(client_) {
  // Starts idle with every key flag cleared; no key is loaded until a sign-in or connection starts
  // the machine.
  resetData();
}

// Runs on whichever thread drops the last reference; it stops the timer and zeroes the held key
// bytes.
BLELogic::~BLELogic() {
  if (resetTimer_) resetTimer_->Invalidate();
  ForgetAccountKeys();
}

void BLELogic::setTransport(std::shared_ptr<PhoneKeyTransport> transport) {
  // Normalised before entering the queue, so the work done on the logic queue is only the swap.
  transport = OrNoTransport(std::move(transport));
  // Sync blocks until the swap has run, so capturing the argument by reference is valid.
  queues_.logic->Sync([&] { transport_ = std::move(transport); });
}

bool BLELogic::IsOnSession() const { return queues_.session->IsCurrent(); }

// Runs the task inline when already on the session queue; otherwise it posts it to the logic queue
// with a weak pointer, and the task is silently dropped if the object is gone by then.
void BLELogic::OnSession(platform::dispatch::MoveOnlyFunction<void(BLELogic&)> task) {
  if (IsOnSession()) {
    task(*this);
    return;
  }
  queues_.logic->Async([weak = weak_from_this(), task = std::move(task)] {
    if (std::shared_ptr<BLELogic> self = weak.lock()) task(*self);
  });
}

// Unlike the plain overload, a task that can no longer run still answers its caller: the
// completion is rejected with PHONE_KEY_NOT_CONNECTED.
void BLELogic::OnSession(
    CompletionHandler completion,
    platform::dispatch::MoveOnlyFunction<void(BLELogic&, CompletionHandler)> task) {
  if (IsOnSession()) {
    task(*this, std::move(completion));
    return;
  }
  queues_.logic->Async([weak = weak_from_this(), completion = std::move(completion),
                        task = std::move(task)]() mutable {
    if (std::shared_ptr<BLELogic> self = weak.lock()) {
      task(*self, std::move(completion));
    } else {
      rejectCommand(completion, "PHONE_KEY_NOT_CONNECTED");
    }
  });
}

// Formats printf-style through a va_list and hands the finished line to the transport's log.
void BLELogic::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = platform::foundation::StringVPrintf(format, args);
  va_end(args);
  transport_->log(line);
}

// Reads on the logic queue and blocks the caller until the copy is taken, so the value is a
// snapshot rather than a live reference.
std::optional<std::string> BLELogic::accountEmail() {
  std::optional<std::string> email;
  queues_.logic->Sync([&] { email = accountEmail_; });
  return email;
}

std::optional<std::string> BLELogic::selectedVIN() {
  std::optional<std::string> vin;
  queues_.logic->Sync([&] { vin = selectedVIN_; });
  return vin;
}

uint32_t BLELogic::state() {
  uint32_t state = 0;
  queues_.logic->Sync([&] { state = session_.state; });
  return state;
}

void BLELogic::setStateForTesting(uint32_t state) {
  queues_.logic->Sync([&] { session_.state = state; });
}

// ---- Events from the transport ----

void BLELogic::connectionEstablished() {
  // A new link drops any half-reassembled frame from the previous one. A session that had finished
  // its crypto skips the handshake and goes straight to a status request; any other state starts
  // the connection step.
  OnSession([](BLELogic& self) {
    self.reassembler_.Reset();
    self.updateUIKeyStatus();
    self.session_.state = self.session_.state == LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE
                              ? LOGIC_MANAGER_STATE_GET_STATUS
                              : LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED;
    self.runStateMachine();
  });
}

void BLELogic::authDidChange(std::optional<std::string> accountEmail) {
  OnSession([email = std::move(accountEmail)](BLELogic& self) mutable {
    self.AuthDidChangeOnSession(std::move(email));
  });
}

// Worked cases: signed in as A and now B wipes everything and regenerates; a sign-out (no email)
// wipes and stays idle; a first sign-in or the same email only starts key loading if the machine
// is idle.
void BLELogic::AuthDidChangeOnSession(std::optional<std::string> email) {
  // Another account must never run with this one's key pair (or its counter): start over.
  if (email && accountEmail_ && *email != *accountEmail_) {
    accountEmail_ = std::move(email);
    // resetData sets the state to idle, so GENERATE_KEY_PAIR is set after it, not before.
    resetData();
    ForgetAccountKeys();
    // The new address is passed through Redact before it reaches the log.
    Log("[DADOD Logic] Account changed to %s. Forgetting the keys of the previous account",
        platform::foundation::Redact(*accountEmail_).c_str());
    session_.state = LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR;
    runStateMachine();
    return;
  }
  accountEmail_ = std::move(email);
  if (!accountEmail_) {
    resetData();
    ForgetAccountKeys();
    return;
  }
  if (session_.state == LOGIC_MANAGER_STATE_IDLE) {
    session_.state = LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR;
    runStateMachine();
  }
}

void BLELogic::VINChanged(std::optional<std::string> vin) {
  OnSession(
      [vin = std::move(vin)](BLELogic& self) mutable { self.VINChangedOnSession(std::move(vin)); });
}

// The key pair belongs to the account, so hasLocalKey and the local keys survive; only what came
// from or was derived with the old vehicle is cleared.
void BLELogic::VINChangedOnSession(std::optional<std::string> vin) {
  selectedVIN_ = std::move(vin);
  session_.hasRemoteKey = false;
  session_.hasSharedSecret = false;
  session_.isOnWhitelist = false;
  // A key-pair load queued by a sign-in is still to run: keep it, or the phone's key would never
  // load (start-up signs in and selects the vehicle back to back).
  if (session_.state != LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR) {
    session_.state = LOGIC_MANAGER_STATE_IDLE;
  }
  ForgetVehicleKeys();
  Log("[DADOD Logic] Forgetting remote ephemeral and derived secret due to VIN change");
}

// Clears only the flags and the permissions; key bytes are wiped separately by ForgetAccountKeys,
// which callers pair with this.
void BLELogic::resetData() {
  session_.state = LOGIC_MANAGER_STATE_IDLE;
  session_.hasLocalKey = false;
  session_.isOnWhitelist = false;
  session_.hasRemoteKey = false;
  session_.hasSharedSecret = false;
  session_.permissions = 0;
}

void BLELogic::ForgetAccountKeys() {
  session_.localPublicKey.reset();
  session_.localPrivateKey.reset();  // the key zeroes its scalar when the last reference goes
  // The key id is zeroed in place, since it stays in the fixed buffer after the keys are released.
  platform::security::SecureZero(session_.localKeyId.data(), session_.localKeyId.size());
  ForgetVehicleKeys();
}

// Covers the parsed vehicle key, its raw bytes and the derived session key; the local pair is
// kept.
void BLELogic::ForgetVehicleKeys() {
  session_.remotePublicKey.reset();
  platform::security::SecureZero(session_.remotePublicKeyBytes.data(),
                                 session_.remotePublicKeyBytes.size());
  platform::security::SecureZero(session_.sessionKey.data(), session_.sessionKey.size());
}

// Pushes the current flags and permission bits to the transport so the UI can show key progress.
void BLELogic::updateUIKeyStatus() {
  transport_->sendCryptoKeyUpdate(session_.hasLocalKey, session_.hasRemoteKey,
                                  session_.hasSharedSecret, session_.permissions);
}

// Returns the upper-case hex of the key id only while a local key is marked present, else nullopt.
std::optional<std::string> BLELogic::getPublicKeyHash() {
  std::optional<std::string> hash;
  queues_.logic->Sync([&] {
    if (session_.hasLocalKey) hash = formatArray(session_.localKeyId);
  });
  return hash;
}

// ---- The state machine ----

void BLELogic::runStateMachine() {
  // Always posts rather than calling run() inline, so a step that sets the next state and asks for
  // a run returns first; the weak pointer keeps a queued run from outliving the object.
  queues_.logic->Async([weak = weak_from_this()] {
    if (std::shared_ptr<BLELogic> self = weak.lock()) self->run();
  });
}

// Each step sets the next state itself; the waiting, idle and complete states do nothing here.
void BLELogic::run() {
  Log("[DADOD Logic] StateMachine state: %s", std::string(printState(session_.state)).c_str());
  switch (session_.state) {
    case LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR:
      GenerateKeyPairStep();
      break;
    case LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED:
      ConnectionEstablishedStep();
      break;
    case LOGIC_MANAGER_STATE_REQUEST_PUB_KEY:
      RequestStep(INFORMATION_REQUEST_TYPE_GET_EPHEMERAL_PUBLIC_KEY,
                  LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY, /*arm_timer=*/true);
      break;
    case LOGIC_MANAGER_STATE_PARSE_PUB_KEY:
      ParsePublicKeyStep();
      break;
    case LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY:
      DeriveSharedKeyStep();
      break;
    case LOGIC_MANAGER_STATE_CHECK_WHITELIST:
      RequestStep(INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO,
                  LOGIC_MANAGER_STATE_WAITING_FOR_WHITELIST, /*arm_timer=*/true);
      break;
    case LOGIC_MANAGER_STATE_GET_PERMISSIONS:
      RequestStep(INFORMATION_REQUEST_TYPE_GET_WHITELIST_ENTRY_INFO,
                  LOGIC_MANAGER_STATE_WAITING_FOR_PERMISSIONS, /*arm_timer=*/true);
      break;
    case LOGIC_MANAGER_STATE_GET_STATUS:
      RequestStep(INFORMATION_REQUEST_TYPE_GET_STATUS, LOGIC_MANAGER_STATE_WAITING_FOR_STATUS,
                  /*arm_timer=*/true);
      break;
    case LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER:
      RequestStep(INFORMATION_REQUEST_TYPE_GET_COUNTER, LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE,
                  /*arm_timer=*/false);
      break;
    default:  // idle, waiting, complete: an answer or an event moves on
      break;
  }
}

// Ends idle in every path, so it never chains into the handshake by itself; a later connection
// event has to restart it.
void BLELogic::GenerateKeyPairStep() {
  if (session_.hasLocalKey) {
    session_.state = LOGIC_MANAGER_STATE_IDLE;
    return;
  }
  if (!accountEmail_) {
    // A key pair belongs to an account; none is loaded or made for nobody.
    Log("[DADOD Logic] ERROR: No account signed in. Key pair not loaded");
    session_.state = LOGIC_MANAGER_STATE_IDLE;
    return;
  }
  CryptoError result = OVCrypto::loadKeyPair(*client_, &session_.localPublicKey,
                                             &session_.localPrivateKey, *accountEmail_);
  // Only a missing pair leads to generation; any other load error goes straight to the failure
  // path below.
  if (result == CryptoError::kKeyPairNotFound) {
    result = OVCrypto::generateKeyPair(*client_, &session_.localPublicKey,
                                       &session_.localPrivateKey, *accountEmail_);
    // A new pair starts a new count; the old count stays until the pair is really stored.
    if (result == CryptoError::kSuccess) {
      Log("[DADOD Logic] Resetting IV due to new key pair");
      // An absent VIN is stored under the empty-string key.
      client_->setCryptoCounter(1, selectedVIN_.value_or(""), *accountEmail_);
      counters_.StoreChanged(selectedVIN_.value_or(""), *accountEmail_);
    }
  }
  if (result != CryptoError::kSuccess) {
    const std::string name(getCryptoError(result));
    // A failed load or generation leaves no partial key behind.
    session_.localPublicKey.reset();
    session_.localPrivateKey.reset();
    platform::crashkit::RecordError("DADOD Logic - Failed to generate key pair", kCrashKitErrorCode,
                                    {{"cryptoError", name}});
    Log("[DADOD Logic] Failed to generate key pair: %s", name.c_str());
    session_.state = LOGIC_MANAGER_STATE_IDLE;
    return;
  }

  session_.hasLocalKey = true;
  // The key id is the SHA-1 of the public key, written straight into localKeyId; it is sent in
  // each information request.
  const CryptoError id_result =
      OVCrypto::getSha1ForPublicKey(&session_.localPublicKey, session_.localKeyId.data());
  const std::optional<OVCrypto::Bytes> exported =
      OVCrypto::convertKeyToNSData(session_.localPublicKey);
  // The exported bytes are used only to check that the key exports to something non-empty; on any
  // failure the key is kept but marked absent.
  if (id_result != CryptoError::kSuccess || !exported || exported->empty()) {
    platform::crashkit::RecordError("DADOD Logic - Empty local public key", kCrashKitErrorCode);
    session_.hasLocalKey = false;
  }
  Log("[DADOD Logic] SHA1 of pub key %s", formatArray(session_.localKeyId).c_str());
  updateUIKeyStatus();
  session_.state = LOGIC_MANAGER_STATE_IDLE;
}

// Order of checks, worked: after a VIN change hasRemoteKey is false, so the vehicle key is
// requested first; with both keys but no secret, derivation runs next; with a secret and a
// whitelist entry, the session is complete.
void BLELogic::ConnectionEstablishedStep() {
  if (transport_->getCenterEndpointPeripheralState() !=
      PhoneKeyTransport::kPeripheralStateConnected) {
    // Not connected yet: no step runs now, and a delayed recheck is queued instead.
    ScheduleEndpointRecheck();
    return;
  }
  uint32_t next;
  if (!session_.hasRemoteKey) {
    next = LOGIC_MANAGER_STATE_REQUEST_PUB_KEY;
  } else if (!session_.hasLocalKey) {
    next = LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR;
  } else if (session_.hasSharedSecret && session_.isOnWhitelist) {
    next = LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE;
  } else if (session_.hasSharedSecret) {
    next = LOGIC_MANAGER_STATE_CHECK_WHITELIST;
  } else {
    next = LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY;
  }
  session_.state = next;
  // The complete state would do nothing in run(), so no post is made for it.
  if (next != LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE) runStateMachine();
}

// endpointRecheckPending_ keeps at most one recheck queued however often the step runs.
void BLELogic::ScheduleEndpointRecheck() {
  // Looks again shortly instead of spinning on the queue; a new connection event also restarts
  // the step.
  if (endpointRecheckPending_) return;
  endpointRecheckPending_ = true;
  queues_.logic->AsyncAfter(kEndpointRecheckInterval, [weak = weak_from_this()] {
    std::shared_ptr<BLELogic> self = weak.lock();
    if (!self) return;
    self->endpointRecheckPending_ = false;
    // Reruns only if nothing moved the state while waiting, for example a disconnect or a new
    // event.
    if (self->session_.state == LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED) self->run();
  });
}

// The send's result is not observed here (no completion); a missing answer is caught by the timer
// instead.
void BLELogic::RequestStep(InformationRequestType type, uint32_t waiting_state, bool arm_timer) {
  // Sends with a null completion; the reply is awaited through the waiting state, not through a
  // callback.
  getInformationRequest(type, nullptr);
  session_.state = waiting_state;
  // The counter request passes false and moves straight to ALL_CRYPTO_COMPLETE, so it is never
  // retried.
  if (arm_timer) setResetTimer();
}

void BLELogic::ParsePublicKeyStep() {
  // The fixed-size raw key buffer is copied into a Bytes value for the parser.
  const OVCrypto::Bytes key(session_.remotePublicKeyBytes.begin(),
                            session_.remotePublicKeyBytes.end());
  const CryptoError result =
      OVCrypto::parseCertifacteToRetrievePublicKey(key, &session_.remotePublicKey);
  if (result == CryptoError::kSuccess) {
    session_.hasRemoteKey = true;
    session_.state = LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY;
    updateUIKeyStatus();
    runStateMachine();
    return;
  }
  const std::string name(getCryptoError(result));
  // On a parse failure hasRemoteKey stays false, so the next connection event asks for the key
  // again.
  session_.state = LOGIC_MANAGER_STATE_IDLE;
  platform::crashkit::RecordError("DADOD Logic - Failed to parse pub key", kCrashKitErrorCode,
                                  {{"cryptoError", name}});
  Log("[DADOD Logic] ERROR: parseCertificateToRetrievePublicKey failed: %s", name.c_str());
}

void BLELogic::DeriveSharedKeyStep() {
  // Refuses to re-derive over an existing secret or with a key missing; the state is left as it is
  // and no run is posted.
  if (session_.hasSharedSecret || !session_.hasRemoteKey || !session_.hasLocalKey) {
    platform::crashkit::RecordError("DADOD Logic - Could not derive shared keys",
                                    kCrashKitErrorCode,
                                    {{"derivedKey", session_.hasSharedSecret},
                                     {"localKey", session_.hasLocalKey},
                                     {"remoteKey", session_.hasRemoteKey}});
    Log("[DADOD Logic] ERROR: Could not derieve shared keys. Derived keys: %d. Remote Key: %d. "
        "Local Key %d",
        session_.hasSharedSecret, session_.hasRemoteKey, session_.hasLocalKey);
    return;
  }
  const CryptoError result = OVCrypto::doECDHKeyExchange(
      &session_.remotePublicKey, &session_.localPrivateKey, session_.sessionKey.data());
  if (result == CryptoError::kSuccess) {
    session_.hasSharedSecret = true;
    session_.state = LOGIC_MANAGER_STATE_CHECK_WHITELIST;
    updateUIKeyStatus();
    runStateMachine();
    return;
  }
  session_.state = LOGIC_MANAGER_STATE_IDLE;
  platform::crashkit::RecordError("DADOD Logic - Could not perform key exchange",
                                  kCrashKitErrorCode,
                                  {{"crytoError", std::string(getCryptoError(result))}});
  Log("[DADOD Logic] ERROR: doECDHKeyExchange failed");
}

// Encodes the request and the local key id into the shared work buffer, whose size caps the frame;
// the returned length is how many bytes are sent.
void BLELogic::getInformationRequest(InformationRequestType type, CompletionHandler completion) {
  const size_t length =
      encodeInformationRequestFrame(type, session_.workBuffer.data(), session_.localKeyId.data(),
                                    PhoneKeySession::kWorkBufferSize);
  Log("[DADOD Logic] Sending Information Request. Unencrypted %zu bytes", length);
  Send(length, std::move(completion));
}

void BLELogic::Send(size_t frame_length, CompletionHandler completion) {
  // The frame is sent to destination 0 as a view over the first frame_length bytes of the work
  // buffer.
  transport_->sendBLECommandNSData(
      std::span<const uint8_t>(session_.workBuffer.data(), frame_length), 0, std::move(completion));
}

// ---- The reset timer (main run loop) ----

void BLELogic::setResetTimer() {
  // resetTimer_ is read and set only from the main queue here and in checkStateMachineForTimeouts,
  // so this hops there first.
  DispatchQueue::Main()->Async([weak = weak_from_this()] {
    std::shared_ptr<BLELogic> self = weak.lock();
    if (!self) return;
    // The timer is the main queue's; the log line goes out from the session queue.
    if (self->resetTimer_) {
      self->OnSession(
          [](BLELogic& logic) { logic.Log("[DADOD Logic] Reset timer already active"); });
      return;
    }
    self->OnSession([](BLELogic& logic) { logic.Log("[DADODLogic] Setting reset timer"); });
    // One-shot after kResetTimerInterval; it holds only a weak pointer, so it never keeps the
    // object alive.
    self->resetTimer_ = Timer::Schedule(
        kResetTimerInterval, /*repeats=*/false,
        [weak](Timer&) {
          if (std::shared_ptr<BLELogic> logic = weak.lock()) logic->checkStateMachineForTimeouts();
        },
        DispatchQueue::Main());
  });
}

// Clears resetTimer_ on the main queue so the next request can arm a fresh timer, then decides on
// the session queue whether to retry.
void BLELogic::checkStateMachineForTimeouts() {
  std::shared_ptr<DispatchQueue> main = DispatchQueue::Main();
  auto drop_timer = [weak = weak_from_this()] {
    std::shared_ptr<BLELogic> self = weak.lock();
    if (!self) return;
    if (self->resetTimer_) {
      self->resetTimer_->Invalidate();
      self->resetTimer_.reset();
    }
    self->OnSession([](BLELogic& logic) { logic.TimeoutOnSession(); });
  };
  if (main->IsCurrent()) {
    drop_timer();
  } else {
    main->Async(std::move(drop_timer));
  }
}

void BLELogic::TimeoutOnSession() {
  const std::string state_name(printState(session_.state));
  // A timeout while disconnected gives up rather than re-sending into nothing; the next connection
  // event restarts the machine.
  if (transport_->getCenterEndpointPeripheralState() !=
      PhoneKeyTransport::kPeripheralStateConnected) {
    Log("[DADOD Logic] Timeout fired in state %s but center endpoint not connected. Cancelling "
        "retries",
        state_name.c_str());
    session_.state = LOGIC_MANAGER_STATE_IDLE;
    return;
  }
  uint32_t retry_state;
  const char* line;
  // Example: still WAITING_FOR_WHITELIST when the timer fires, the state goes back to
  // CHECK_WHITELIST, run() sends GET_WHITELIST_INFO again and arms a new timer. Any other state
  // means an answer already moved on.
  switch (session_.state) {
    case LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY:
      retry_state = LOGIC_MANAGER_STATE_REQUEST_PUB_KEY;
      line = "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting public key again";
      break;
    case LOGIC_MANAGER_STATE_WAITING_FOR_WHITELIST:
      retry_state = LOGIC_MANAGER_STATE_CHECK_WHITELIST;
      line = "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting whitelist again";
      break;
    case LOGIC_MANAGER_STATE_WAITING_FOR_PERMISSIONS:
      retry_state = LOGIC_MANAGER_STATE_GET_PERMISSIONS;
      line = "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting permissions again";
      break;
    case LOGIC_MANAGER_STATE_WAITING_FOR_STATUS:
      retry_state = LOGIC_MANAGER_STATE_GET_STATUS;
      line = "[DADOD Logic] ERROR: checkStateMachineForTimeouts. Requesting status again";
      break;
    default:
      Log("[DADOD Logic] checkStateMachineForTimeouts. No timeout. State : %s", state_name.c_str());
      return;
  }
  Log("%s", line);
  session_.state = retry_state;
  runStateMachine();
}

// ---- Names ----

bool BLELogic::isValidSendingState(uint32_t state) {
  // True for the two states from the permission wait onward, plus the status request and the
  // completed session; every earlier handshake state gives false.
  return state == LOGIC_MANAGER_STATE_WAITING_FOR_PERMISSIONS ||
         state == LOGIC_MANAGER_STATE_GET_STATUS ||
         state == LOGIC_MANAGER_STATE_WAITING_FOR_STATUS ||
         state == LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE;
}

std::string_view BLELogic::printState(uint32_t state) {
  // The state value is the index, so the order must follow the state numbering: 14 prints
  // ALL_CRYPTO_COMPLETE and any value of 15 or more prints the unknown marker.
  static constexpr std::string_view kNames[] = {
      "LOGIC_MANAGER_STATE_IDLE",
      "LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR",
      "LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED",
      "LOGIC_MANAGER_STATE_REQUEST_PUB_KEY",
      "LOGIC_MANAGER_STATE_PARSE_PUB_KEY",
      "LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY",
      "LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY",
      "LOGIC_MANAGER_STATE_CHECK_WHITELIST",
      "LOGIC_MANAGER_STATE_WAITING_FOR_WHITELIST",
      "LOGIC_MANAGER_STATE_GET_PERMISSIONS",
      "LOGIC_MANAGER_STATE_WAITING_FOR_PERMISSIONS",
      "LOGIC_MANAGER_STATE_GET_STATUS",
      "LOGIC_MANAGER_STATE_WAITING_FOR_STATUS",
      "LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER",
      "LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE",
  };
  if (state >= std::size(kNames)) return "ERROR: UNKNOWN STATE";
  return kNames[state];
}

std::string_view BLELogic::getCryptoError(CryptoError error) {
  static constexpr std::string_view kNames[] = {
      "SUCCESS",
      "SHA1",
      "FAILURE_DIFFIE_HELLMAN",
      "KEY_PAIR_NOT_FOUND",
      "FAILURE_LOCAL_KEY_PAIR",
      "FAILURE_GENERATING_KEY_PAIR",
      "FAILURE_STORING_KEY_PAIR",
      "PARSING_CERTIFICATE",
      "EVALUATING_CERTIFICATE",
      "GET_AES_KEY",
      "ENCRYPT",
      "BAD_INPUT",
  };
  // The enum is read as a signed index, so both negative codes and codes past the 12 names print
  // NOT FOUND.
  const auto code = static_cast<int32_t>(error);
  if (code < 0 || static_cast<size_t>(code) >= std::size(kNames)) return "NOT FOUND";
  return kNames[code];
}

std::string BLELogic::formatArray(std::span<const uint8_t> bytes) {
  // Upper-case hex with no separators, e.g. bytes 0x0a 0xff become "0AFF".
  return platform::foundation::HexEncode(bytes, platform::foundation::HexCase::kUpper);
}

// Takes the oneof case number of a received message; cases not listed print NOT FOUND.
std::string_view BLELogic::printZEBRANMessageSubMessage(int member) {
  switch (member) {
    case FromZEBRANMessage::kVehicleStatus:
      return "kVehicleStatus";
    case FromZEBRANMessage::kSessionInfo:
      return "kSessionInfo";
    case FromZEBRANMessage::kAuthenticationRequest:
      return "kAuthenticationRequest";
    case FromZEBRANMessage::kCommandStatus:
      return "kCommandStatus";
    case FromZEBRANMessage::kWhitelistInfo:
      return "kWhitelistInfo";
    case FromZEBRANMessage::kWhitelistEntryInfo:
      return "kWhitelistEntryInfo";
    case FromZEBRANMessage::kVehicleInfo:
      return "kVehicleInfo";
    default:
      return "NOT FOUND";
  }
}

std::string_view BLELogic::getCommandStatus(int status) {
  switch (status) {
    case OPERATIONSTATUS_OK:
      return "OK";
    case OPERATIONSTATUS_WAIT:
      return "WAIT";
    case OPERATIONSTATUS_ERROR:
      return "ERROR";
    default:
      return "NOT FOUND";
  }
}

std::string_view BLELogic::getSignedMessageInformation(int information) {
  // Indexed by the information value: 0 prints NONE, 10 prints FAULT_LOCAL_ENTITY_RESULT, anything
  // outside 0 to 10 prints NOT FOUND.
  static constexpr std::string_view kNames[] = {
      "NONE",
      "FAULT_UNKNOWN",
      "FAULT_NOT_ON_WHITELIST",
      "FAULT_IV_SMALLER_THAN_EXPECTED",
      "FAULT_INVALID_TOKEN",
      "FAULT_TOKEN_AND_COUNTER_INVALID",
      "FAULT_AES_DECRYPT_AUTH",
      "FAULT_ECDSA_INPUT",
      "FAULT_ECDSA_SIGNATURE",
      "FAULT_LOCAL_ENTITY_START",
      "FAULT_LOCAL_ENTITY_RESULT",
  };
  if (information < 0 || static_cast<size_t>(information) >= std::size(kNames)) {
    return "NOT FOUND";
  }
  return kNames[information];
}

std::string_view BLELogic::printPermissions(int permission) {
  // Indexed by permission number, 0 to 7; e.g. 2 prints LOCAL_DRIVE, and negative or larger values
  // print UNKNOWN.
  static constexpr std::string_view kNames[] = {
      "ADD_TO_WHITELIST",      "LOCAL_UNLOCK",
      "LOCAL_DRIVE",           "REMOTE_UNLOCK",
      "REMOTE_DRIVE",          "CHANGE_PERMISSIONS",
      "REMOVE_FROM_WHITELIST", "REMOVE_SELF_FROM_WHITELIST",
  };
  if (permission < 0 || static_cast<size_t>(permission) >= std::size(kNames)) return "UNKNOWN";
  return kNames[permission];
}

std::string_view BLELogic::printWhitelistOperation(int32_t operation) {
  // Only the add and remove operations have names; any other value prints WHITELIST_ERROR.
  switch (operation) {
    case kWhitelistOperationAdd:
      return "ADD_TO_WHITELIST";
    case kWhitelistOperationRemove:
      return "REMOVE_FROM_WHITELIST";
    default:
      return "WHITELIST_ERROR";
  }
}
