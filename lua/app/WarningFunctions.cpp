/*
 * Three warning functions form a small state machine, swapped by lua_setwarnf. warnOff drops
 * messages, and warnOn prints the start of a new message. warnContinued prints the remaining
 * pieces of a multi-piece message before switching back to warnOn.
 */
#include "WarningFunctions.h"

#include <cstdio>
#include <cstring>
#include <lua.hpp>

namespace warnings {
namespace {

void writeError(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// A whole piece that begins with "@" is a control message; only "@on" and
// "@off" change anything.
bool control(void* state, const char* message, int toContinue) {
    // A piece to be continued is never a control message. An "@" message other than "@on" or
    // "@off" is still consumed, printing nothing.
    if (toContinue || message[0] != '@') {
        return false;
    }
    lua_State* L = static_cast<lua_State*>(state);
    if (std::strcmp(message + 1, "off") == 0) {
        lua_setwarnf(L, warnOff, L);
    } else if (std::strcmp(message + 1, "on") == 0) {
        lua_setwarnf(L, warnOn, L);
    }
    return true;
}

}  // namespace

void warnOff(void* state, const char* message, int toContinue) { control(state, message, toContinue); }

void warnOn(void* state, const char* message, int toContinue) {
    if (control(state, message, toContinue)) {
        return;
    }
    writeError("Lua warning: ");
    warnContinued(state, message, toContinue);
}

void warnContinued(void* state, const char* message, int toContinue) {
    lua_State* L = static_cast<lua_State*>(state);
    writeError(message);
    // Example: the pieces "a" (continued) and "b" (final) print "Lua warning: ab" and a newline.
    if (toContinue) {
        lua_setwarnf(L, warnContinued, L);
    } else {
        writeError("\n");
        lua_setwarnf(L, warnOn, L);
    }
}

}  // namespace warnings
