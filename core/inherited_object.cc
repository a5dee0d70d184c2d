/*
 * Throws the error RefuseIfInherited raises when a forked child uses an object its parent made.
 */
#include "core/inherited_object.h"

#include <stdexcept>
#include <string>

namespace nivora {

void ThrowInherited(const char* kind, pid_t made_in) {
  // The message carries the maker's pid.
  throw std::runtime_error(std::string("This ") + kind + " was opened in another process (pid " +
                           std::to_string(made_in) +
                           ") before this one was forked from it, and cannot be used here; make "
                           "a new Client in this process");
}

}  // namespace nivora
