#pragma once

// vuk-lua's own warning functions: off until -W or "@on", then every message
// goes to standard error as "Lua warning: " and its pieces. The state is the
// user data of each function.
namespace warnings {

void warnOff(void* state, const char* message, int toContinue);
void warnOn(void* state, const char* message, int toContinue);
void warnContinued(void* state, const char* message, int toContinue);

}  // namespace warnings
