#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ble/frame_codec.h"
#include "ble/message_counters.h"
#include "ble/ov_crypto.h"
#include "ble/phone_key_client.h"
#include "ble/phone_key_queues.h"
#include "ble/phone_key_transport.h"
#include "key_protocol/zebran_fwd.h"
#include "platform/dispatch/timer.h"

// The steps of a session with the vehicle's security controller. The names are what printState
// returns.
enum LogicManagerState : uint32_t {
  LOGIC_MANAGER_STATE_IDLE = 0,
  LOGIC_MANAGER_STATE_GENERATE_KEY_PAIR = 1,
  LOGIC_MANAGER_STATE_CONNECTION_ESTABLISHED = 2,
  LOGIC_MANAGER_STATE_REQUEST_PUB_KEY = 3,
  LOGIC_MANAGER_STATE_PARSE_PUB_KEY = 4,
  LOGIC_MANAGER_STATE_WAITING_FOR_PUB_KEY = 5,
  LOGIC_MANAGER_STATE_DERIVE_SHARED_KEY = 6,
  LOGIC_MANAGER_STATE_CHECK_WHITELIST = 7,
  LOGIC_MANAGER_STATE_WAITING_FOR_WHITELIST = 8,
  LOGIC_MANAGER_STATE_GET_PERMISSIONS = 9,
  LOGIC_MANAGER_STATE_WAITING_FOR_PERMISSIONS = 10,
  LOGIC_MANAGER_STATE_GET_STATUS = 11,
  LOGIC_MANAGER_STATE_WAITING_FOR_STATUS = 12,
  LOGIC_MANAGER_STATE_SYNC_CRYPTO_COUNTER = 13,
  LOGIC_MANAGER_STATE_ALL_CRYPTO_COMPLETE = 14,
};

// The phone key's one session record.
struct PhoneKeySession {
  static constexpr size_t kWorkBufferSize = 100;

  OVCrypto::KeyRef localPublicKey;  // the phone's key pair for the account
  OVCrypto::KeyRef localPrivateKey;
  OVCrypto::KeyRef remotePublicKey;  // the vehicle's ephemeral key of this session
  std::array<uint8_t, OVCrypto::kSessionKeySize> sessionKey{};
  std::array<uint8_t, OVCrypto::kKeyIdentifierSize> localKeyId{};
  // Where every outgoing payload and frame is built.
  std::array<uint8_t, kWorkBufferSize> workBuffer{};
  // The vehicle's ephemeral key as it arrived, until it is imported.
  std::array<uint8_t, OVCrypto::kPublicKeySize> remotePublicKeyBytes{};
  uint32_t state = LOGIC_MANAGER_STATE_IDLE;
  bool hasLocalKey = false;
  bool isOnWhitelist = false;
  bool hasRemoteKey = false;
  bool hasSharedSecret = false;
  // Bit p set for each WhitelistKeyPermission_E p reported for the phone's key.
  uint32_t permissions = 0;
};

// The phone key's session logic: brings a session with the vehicle's security controller from
// nothing to the state in which encrypted commands may be sent (key pair, the vehicle's ephemeral
// key, the session key, whitelist, permissions, counter, status) and keeps it there; sends the
// keyless-entry actions, passive-entry answers and whitelist operations; and takes apart every
// message that the vehicle notifies.
//
// Threading: the session record is touched only on the session queue (PhoneKeyQueues: the
// "ble_logic_queue" and the transport's "ble_cbcentral_queue" share one target). Public
// operations called from elsewhere (the script module's queue, the main queue) hop onto
// "ble_logic_queue" in call order; called on the session queue they run at once. The reset timer
// lives on the main run loop. Completions are called exactly once: with a rejection here, or by
// the transport.
class BLELogic : public std::enable_shared_from_this<BLELogic> {
 public:
  using CompletionHandler = PhoneKeyTransport::CompletionHandler;

  static constexpr std::chrono::milliseconds kResetTimerInterval{2000};
  // How often state 2 looks again for a command endpoint that is not connected.
  static constexpr std::chrono::milliseconds kEndpointRecheckInterval{100};
  // LOCAL_UNLOCK, LOCAL_DRIVE, REMOTE_UNLOCK and REMOTE_DRIVE.
  static constexpr uint32_t kAddToWhitelistPermissionMask = 30;
  static constexpr int32_t kWhitelistOperationAdd = 0;
  static constexpr int32_t kWhitelistOperationRemove = 1;
  static constexpr size_t kChunkBufferSize = 200;
  static constexpr int64_t kCrashKitErrorCode = 100;

  // Until the transport calls setTransport (a null `transport`), frames are answered
  // "PHONE_KEY_NO_PERIPHERALS" and log lines go to the system log. The client is required.
  static std::shared_ptr<BLELogic> Create(std::shared_ptr<PhoneKeyTransport> transport,
                                          std::shared_ptr<PhoneKeyClient> client,
                                          PhoneKeyQueues queues);
  ~BLELogic();
  BLELogic(const BLELogic&) = delete;
  BLELogic& operator=(const BLELogic&) = delete;

  void setTransport(std::shared_ptr<PhoneKeyTransport> transport);

  // ---- From the transport ----
  // One notification of the vehicle (on "ble_cbcentral_queue"): reassembled and dispatched.
  void receiveBytes(std::span<const uint8_t> bytes);
  // The command endpoint's notify characteristic is subscribed: set-up (or status) from here.
  void connectionEstablished();
  // The signed-in account changed (nullopt: signed out).
  void authDidChange(std::optional<std::string> accountEmail);
  // The selected vehicle changed, or its endpoints were forgotten.
  void VINChanged(std::optional<std::string> vin);

  // ---- State machine ----
  // Queues one step on "ble_logic_queue" and returns.
  void runStateMachine();
  // The reset timer's handler (main queue).
  void checkStateMachineForTimeouts();
  // The 4-byte key identifier as 8 upper-case hexadecimal digits; nullopt before a key is loaded.
  std::optional<std::string> getPublicKeyHash();

  // ---- Commands (from the script module's queue) ----
  void sendRKEAction(int32_t action, CompletionHandler completion);
  // Answers the vehicle's passive-entry request (from receiveBytes).
  void sendAuthenticationResponse(int32_t level);
  void whitelistPublicKeyOperation(int32_t operation, CompletionHandler completion);
  void addToWhitelist(CompletionHandler completion);
  void removeFromWhitelist(CompletionHandler completion);
  void getWhitelistUpdate(CompletionHandler completion);
  // {"success": false, "error": error} to the completion, when there is one.
  static void rejectCommand(CompletionHandler& completion, std::string_view error);

  // ---- Names for log lines ----
  // 10, 11, 12 and 14.
  static bool isValidSendingState(uint32_t state);
  static std::string_view printState(uint32_t state);
  static std::string_view getCryptoError(CryptoError error);
  // Upper-case hexadecimal, two digits a byte, no separator.
  static std::string formatArray(std::span<const uint8_t> bytes);
  static std::string_view printZEBRANMessageSubMessage(int member);
  static std::string_view getCommandStatus(int status);
  static std::string_view getSignedMessageInformation(int information);
  static std::string_view printPermissions(int permission);
  static std::string_view printWhitelistOperation(int32_t operation);

  // ---- Properties (read on the session queue; changed by authDidChange and VINChanged) ----
  const std::shared_ptr<platform::dispatch::DispatchQueue>& logicQueue() const {
    return queues_.logic;
  }
  std::optional<std::string> accountEmail();
  std::optional<std::string> selectedVIN();
  uint32_t state();

  // Puts the session into `state` without running a step, for tests of what each state allows.
  void setStateForTesting(uint32_t state);

 private:
  BLELogic(std::shared_ptr<PhoneKeyTransport> transport, std::shared_ptr<PhoneKeyClient> client,
           PhoneKeyQueues queues);

  // Runs `task` on the session queue: at once when already there, otherwise queued on
  // "ble_logic_queue" (dropped when the object is gone).
  void OnSession(platform::dispatch::MoveOnlyFunction<void(BLELogic&)> task);
  // The same for a command's task: when the session is gone before it runs, `completion` is
  // answered "PHONE_KEY_NOT_CONNECTED" instead.
  void OnSession(CompletionHandler completion,
                 platform::dispatch::MoveOnlyFunction<void(BLELogic&, CompletionHandler)> task);
  bool IsOnSession() const;
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The state machine (ble_logic.cc).
  void run();
  void GenerateKeyPairStep();
  void ConnectionEstablishedStep();
  void ParsePublicKeyStep();
  void DeriveSharedKeyStep();
  void RequestStep(InformationRequestType type, uint32_t waiting_state, bool arm_timer);
  void ScheduleEndpointRecheck();
  void setResetTimer();
  void TimeoutOnSession();
  void resetData();
  void ForgetAccountKeys();
  void ForgetVehicleKeys();
  void updateUIKeyStatus();
  void getInformationRequest(InformationRequestType type, CompletionHandler completion);
  void AuthDidChangeOnSession(std::optional<std::string> email);
  void VINChangedOnSession(std::optional<std::string> vin);

  // Commands (ble_logic_commands.cc).
  // Whether an encrypted message may go out now; logs why not as "<prefix> ...".
  bool CanSendEncrypted(const char* rejected_line);
  // Encrypts the payload of `length` bytes at the start of workBuffer and replaces it by the
  // signed frame; returns the frame length, or 0 when nothing may be sent.
  size_t unencryptedToEncryptedProtobufs(uint64_t length);
  void SendRKEActionOnSession(int32_t action, CompletionHandler completion);
  void SendAuthenticationResponseOnSession(int32_t level);
  void WhitelistOperationOnSession(int32_t operation, CompletionHandler completion);
  void GetWhitelistUpdateOnSession(CompletionHandler completion);
  void Send(size_t frame_length, CompletionHandler completion);

  // Received messages (ble_logic_dispatch.cc).
  void ReceiveOnSession(std::span<const uint8_t> bytes);
  void OnSessionInfo(const SessionInfo& info);
  void OnWhitelistInfo(const WhitelistInfo& info);
  void OnWhitelistEntryInfo(const WhitelistEntryInfo& info);
  void OnCommandStatus(const CommandStatus& status);
  // A FAULT_AES_DECRYPT_AUTH: forgets the vehicle's key and the session key and sets up again.
  void ForgetSessionKeyAfterDecryptFault();
  void convertVehicleStatusToJSStatus(const VehicleStatus& status);
  // True when `key_id` begins with the phone's key identifier.
  bool IsLocalKeyId(const std::string& key_id) const;

  std::shared_ptr<PhoneKeyTransport> transport_;
  const std::shared_ptr<PhoneKeyClient> client_;
  const PhoneKeyQueues queues_;

  // Touched only on the session queue.
  PhoneKeySession session_;
  std::optional<std::string> accountEmail_;
  std::optional<std::string> selectedVIN_;
  FrameReassembler reassembler_;
  std::array<uint8_t, kChunkBufferSize> chunkBuffer_{};
  // The message counters, handed out from memory with the store kept ahead.
  MessageCounters counters_;
  bool endpointRecheckPending_ = false;

  // Touched only on the main queue.
  std::shared_ptr<platform::dispatch::Timer> resetTimer_;
};
