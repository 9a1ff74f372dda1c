#pragma once

// Declarations of the key protocol's message classes and enums, for headers that only name them;
// the definitions are generated from zebran.proto into "key_protocol/zebran.pb.h", which the
// source files that build or read messages include. An enum declared here with another
// underlying type than the generated one does not compile.

enum ClosureState_E : int;
enum VehicleLockState_E : int;
enum SignatureType : int;
enum InformationRequestType : int;
enum RKEAction_E : int;
enum WhitelistKeyPermission_E : int;
enum AuthenticationLevel_E : int;
enum OperationStatus_E : int;
enum SignedMessage_information_E : int;

class ClosureStatuses;
class CommandStatus;
class FromZEBRANMessage;
class InformationRequest;
class SessionInfo;
class SignedMessage;
class ToZEBRANMessage;
class VehicleStatus;
class WhitelistEntryInfo;
class WhitelistInfo;
