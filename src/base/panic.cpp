/*
 * Every panic is thrown as a PanicError holding a copy of the message.
 */
#include "base/panic.h"

namespace druvo {

void panic(std::string_view message) { throw PanicError(std::string(message)); }

}  // namespace druvo
