// The service's JSON records and their decoding. Decoding follows the lenient rules clients of this
// service share: keys match case-insensitively, unknown keys are ignored, null leaves a field
// empty, and a member of the wrong type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_raw.h"

namespace ovra::cli {

struct VMResponse {
  std::string ID, Name;
  uint32_t CID = 0;
  std::string Status, ConsolePath, IPv6Address;
};

// What the shell's pre-check reads of an ovra: its status, or the older `state` key.
struct VMStateResponse {
  std::string Status, State;
};

struct ReportResponse {
  std::string Timestamp, Message;
  std::optional<std::string> Data;  // raw JSON text, when present
};

struct ImageResponse {
  std::string Name, Path;
  int64_t Size = 0;
  std::string Digest;
};

struct SessionInfo {
  std::string Name, Command, CreatedAt;
  bool Attached = false;
};

struct PasswordResponse { std::string Password; };
struct LoginSessionResponse { std::string SessionID, LoginURL; };
struct LoginPollResponse { std::string Status, Token; };

Result<VMResponse> decodeVM(std::string_view body);
Result<std::vector<VMResponse>> decodeVMList(std::string_view body);
Result<VMStateResponse> decodeVMState(std::string_view body);
Result<std::vector<ReportResponse>> decodeReports(std::string_view body);
Result<std::vector<ImageResponse>> decodeImages(std::string_view body);
Result<std::vector<SessionInfo>> decodeSessions(std::string_view body);
Result<PasswordResponse> decodePassword(std::string_view body);
Result<LoginSessionResponse> decodeLoginSession(std::string_view body);
Result<LoginPollResponse> decodeLoginPoll(std::string_view body);

}  // namespace ovra::cli
