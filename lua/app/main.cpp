// vuk-lua: runs one Lua 5.4 script, named or read from standard input, with
// the vuk modules in the preload table. Meant to be started by other programs,
// so there is no interactive mode and every failure ends with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua.hpp>

#include "CommandLine.h"
#include "WarningFunctions.h"
#include "vuk/lua/app/ModuleRegistry.h"

namespace {

// The prefix of each diagnostic; pmain replaces it with argv[0] when that is non-empty.
const char* progname = "vuk-lua";

const char* const kUsage =
    "usage: %s [options] [script [args]]\n"
    "Available options are:\n"
    "  -e stat   execute string 'stat'\n"
    "  -l mod    require library 'mod' into global 'mod'\n"
    "  -l g=mod  require library 'mod' into global 'g'\n"
    "  -v        show version information\n"
    "  -E        ignore environment variables\n"
    "  -W        turn warnings on\n"
    "  --log-file path\n"
    "            write vuk.log and the diagnostics to 'path', not stderr\n"
    "  --log-level name\n"
    "            debug, info (the default), warn, error or off\n"
    "  --        stop handling options\n"
    "  -         stop handling options and execute stdin\n";

void message(const char* name, const char* text) {
    if (name) {
        std::fprintf(stderr, "%s: ", name);
    }
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

int report(lua_State* L, int status) {
    if (status != LUA_OK) {
        // Prints and pops the error object left by a failed load or call. The status passes
        // through so callers can return it directly.
        const char* text = lua_tostring(L, -1);
        message(progname, text ? text : "(error message not a string)");
        lua_pop(L, 1);
    }
    return status;
}

// Adds a traceback to string errors; an object with a string __tostring is
// reported as that string alone.
int messageHandler(lua_State* L) {
    // Runs at the point of the error, before the stack unwinds, so the traceback still covers the
    // failing frames. Level 1 starts it at the function that raised, skipping this handler.
    const char* text = lua_tostring(L, 1);
    if (!text) {
        // luaL_callmeta pushes the metamethod's result; when that is a string it is returned
        // without a traceback.
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
            return 1;
        }
        text = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, text, 1);
    return 1;
}

int doCall(lua_State* L, int arguments, int results) {
    // base is the called function's slot. E.g. with top 7 and 2 arguments, base is 5: the handler
    // is inserted there and the function moves to 6. Removing the handler afterwards leaves only
    // the results or the error object.
    int base = lua_gettop(L) - arguments;
    lua_pushcfunction(L, messageHandler);
    lua_insert(L, base);
    int status = lua_pcall(L, arguments, results, base);
    lua_remove(L, base);
    return status;
}

int doChunk(lua_State* L, int status) {
    if (status == LUA_OK) {
        // A loaded chunk is called with no arguments and its results are discarded; a load error
        // goes straight to report.
        status = doCall(L, 0, 0);
    }
    return report(L, status);
}

int doFile(lua_State* L, const char* name) { return doChunk(L, luaL_loadfile(L, name)); }

int doString(lua_State* L, const char* text, const char* name) {
    // name becomes the chunk name shown in error messages.
    return doChunk(L, luaL_loadbuffer(L, text, std::strlen(text), name));
}

void printUsage(const char* badOption) {
    std::fprintf(stderr, "%s: ", progname);
    // Only -e and -l reach bad() through a missing value, and -i is always rejected, so the second
    // character picks the message.
    if (badOption[1] == 'i') {
        std::fprintf(stderr, "interactive mode is not supported\n");
    } else if (badOption[1] == 'e' || badOption[1] == 'l') {
        std::fprintf(stderr, "'%s' needs argument\n", badOption);
    } else {
        std::fprintf(stderr, "unrecognized option '%s'\n", badOption);
    }
    std::fprintf(stderr, kUsage, progname);
    std::fflush(stderr);
}

void printVersion() {
    std::fputs(LUA_COPYRIGHT "\n", stdout);
    std::fflush(stdout);
    std::printf("vuk-lua (TALVO Brask %s)\n", VUK_VERSION);
    std::fflush(stdout);
}

// arg[0] is the script (or the interpreter when there is none), its
// arguments follow, the interpreter and the options get negative indices.
void createArgTable(lua_State* L, char** argv, int argc, int script) {
    int s = script > 0 ? script : 0;
    // Example: "vuk-lua -e x s.lua a" with script 3 gives arg[-3] = "vuk-lua", arg[-2] = "-e",
    // arg[-1] = "x", arg[0] = "s.lua" and arg[1] = "a". The sizes are hints for 1 positive key and
    // 4 others.
    lua_createtable(L, argc > s + 1 ? argc - s - 1 : 0, s + 1);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - s);
    }
    lua_setglobal(L, "arg");
}

int handleLuaInit(lua_State* L) {
    const char* name = "=LUA_INIT_5_4";
    // name + 1 skips the '=' to give the variable name. The full name is the chunk name, and its
    // '=' makes Lua show it as written. LUA_INIT_5_4 takes precedence over LUA_INIT.
    const char* init = std::getenv(name + 1);
    if (!init) {
        name = "=LUA_INIT";
        init = std::getenv(name + 1);
    }
    if (!init) {
        return LUA_OK;
    }
    // A leading '@' names a file to run instead of code.
    if (init[0] == '@') {
        return doFile(L, init + 1);
    }
    return doString(L, init, name);
}

// Receives "global[=module]" and runs global = require(module).
int doLibrary(lua_State* L, char* globalName) {
    // The argument text in argv is split in place: "g=mod" becomes global "g" and module "mod",
    // and a bare "mod" serves as both.
    char* moduleName = std::strchr(globalName, '=');
    if (moduleName) {
        *moduleName++ = '\0';
    } else {
        moduleName = globalName;
    }
    lua_getglobal(L, "require");
    lua_pushstring(L, moduleName);
    int status = doCall(L, 1, 1);
    if (status == LUA_OK) {
        lua_setglobal(L, globalName);
    }
    return report(L, status);
}

// The -e, -l and -W actions in command-line order.
bool runActions(lua_State* L, char** argv, int limit) {
    for (int i = 1; i < limit; ++i) {
        // Log options were already applied by CommandLine; here only their value is skipped.
        if (CommandLine::isLogOption(argv[i])) {
            ++i;
            continue;
        }
        int option = argv[i][1];
        if (option == 'W') {
            // Passes through the warning functions as a control message, which switches them to
            // warnOn.
            lua_warning(L, "@on", 0);
        } else if (option == 'e' || option == 'l') {
            char* value = argv[i] + 2;
            if (*value == '\0') {
                // CommandLine has already checked that this next argument exists.
                value = argv[++i];
            }
            int status = option == 'e' ? doString(L, value, "=(command line)") : doLibrary(L, value);
            // The first failing action ends the run; its error has already been reported.
            if (status != LUA_OK) {
                return false;
            }
        }
    }
    return true;
}

int pushScriptArguments(lua_State* L) {
    // arg may have been replaced by LUA_INIT or a -e action, hence the check. The error is raised
    // inside pmain's protected call.
    if (lua_getglobal(L, "arg") != LUA_TTABLE) {
        luaL_error(L, "'arg' is not a table");
    }
    int count = static_cast<int>(luaL_len(L, -1));
    luaL_checkstack(L, count + 3, "too many arguments to script");
    int i = 1;
    for (; i <= count; ++i) {
        // Each push moves the arg table one slot down, so it is always at -i. For 2 arguments it
        // is read at -1 and then -2, and removed from -3 afterwards, leaving only the arguments.
        lua_rawgeti(L, -i, i);
    }
    lua_remove(L, -i);
    return count;
}

int handleScript(lua_State* L, const CommandLine& commandLine, char** argv) {
    // A null name makes luaL_loadfile read standard input.
    const char* name = commandLine.scriptIsStdin() ? nullptr : argv[commandLine.script()];
    int status = luaL_loadfile(L, name);
    if (status == LUA_OK) {
        int count = pushScriptArguments(L);
        status = doCall(L, count, LUA_MULTRET);
    }
    return report(L, status);
}

int pmain(lua_State* L) {
    // Runs under lua_pcall from main, so a Lua error raised here returns to main. Returning no
    // results leaves nil as main's expected result, which counts as failure.
    int argc = static_cast<int>(lua_tointeger(L, 1));
    char** argv = static_cast<char**>(lua_touserdata(L, 2));
    if (argc > 0 && argv[0] && argv[0][0]) {
        progname = argv[0];
    }
    CommandLine commandLine(argc, argv);
    if (commandLine.status() == CommandLine::Status::LogFailed) {
        message(progname, commandLine.logErrorText());
        return 0;
    }
    if (commandLine.status() == CommandLine::Status::BadOption) {
        printUsage(argv[commandLine.script()]);
        return 0;
    }
    // -v prints and carries on. Besides printing, it only keeps standard input from being read
    // when no script is given.
    if (commandLine.version()) {
        printVersion();
    }
    if (commandLine.ignoreEnvironment()) {
        // The package library, opened next, looks for this registry field and then ignores
        // environment variables for its paths.
        lua_pushboolean(L, 1);
        lua_setfield(L, LUA_REGISTRYINDEX, "LUA_NOENV");
    }
    luaL_openlibs(L);
    // Warnings start off; -W or "@on" turns them on.
    lua_setwarnf(L, warnings::warnOff, L);
    vukRegisterModules(L);
    createArgTable(L, argv, argc, commandLine.script());
    // The collector that main stopped restarts now that setup is done, in generational mode with
    // unchanged parameters.
    lua_gc(L, LUA_GCRESTART);
    lua_gc(L, LUA_GCGEN, 0, 0);
    if (!commandLine.ignoreEnvironment() && handleLuaInit(L) != LUA_OK) {
        return 0;
    }
    if (!runActions(L, argv, commandLine.optionLimit())) {
        return 0;
    }
    // Standard input is read only when there is no script, no -e and no -v.
    if (commandLine.script() > 0) {
        if (handleScript(L, commandLine, argv) != LUA_OK) {
            return 0;
        }
    } else if (!commandLine.execute() && !commandLine.version()) {
        // A failing script from standard input is a failure like any other.
        if (doFile(L, nullptr) != LUA_OK) {
            return 0;
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    lua_State* L = luaL_newstate();
    if (!L) {
        // No state exists yet, so the program name comes straight from argv[0], which may be null.
        message(argc > 0 ? argv[0] : nullptr, "cannot create state: not enough memory");
        return EXIT_FAILURE;
    }
    // The collector stays stopped while the libraries load; pmain restarts it.
    lua_gc(L, LUA_GCSTOP);
    lua_pushcfunction(L, pmain);
    lua_pushinteger(L, argc);
    lua_pushlightuserdata(L, argv);
    // pmain gets argc and argv as its two arguments, with the pointer passed as light userdata.
    int status = lua_pcall(L, 2, 1, 0);
    bool result = lua_toboolean(L, -1);
    // Prints only an error that escaped pmain itself; errors handled inside were already printed
    // and popped.
    report(L, status);
    lua_close(L);
    // Success needs both a clean call and pmain's true result.
    return result && status == LUA_OK ? EXIT_SUCCESS : EXIT_FAILURE;
}
