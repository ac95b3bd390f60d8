// The PC key values that the debugger's screens compare with, as poll_key returns them: one
// byte for a key with a character code, 0 and the scan code for the others.
#pragma once

#include <string>

namespace queltrix::pc_keys {

inline std::string extended(int scan) { return std::string(1, '\0') + static_cast<char>(scan); }

inline const std::string esc = "\x1b";
inline const std::string ctrl_q = "\x11";
inline const std::string ctrl_x = "\x18";
inline const std::string alt_q = extended(16);
inline const std::string alt_x = extended(45);
inline const std::string f2 = extended(60);
inline const std::string f3 = extended(61);
inline const std::string f4 = extended(62);
inline const std::string f5 = extended(63);
inline const std::string shift_f5 = extended(88);
inline const std::string alt_f5 = extended(108);
inline const std::string up = extended(72);
inline const std::string pgup = extended(73);
inline const std::string down = extended(80);
inline const std::string pgdn = extended(81);

}  // namespace queltrix::pc_keys
