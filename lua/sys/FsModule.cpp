// vuk.fs: file-system queries and directory creation.
#include "vuk/lua/sys/FsModule.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vuk/lua/core/Helpers.h"
#include "vuk/lua/core/LuaBox.h"

namespace {

using vuk::LuaBox;

// An empty path is a missing file, reported without the path.
int pushMissing(lua_State* L) { return vuk::pushErrno(L, "", ENOENT); }

// Only a path that is not there is missing; one that cannot be checked (no
// permission, a loop of links) is a failure.
bool isMissing(int err) { return err == ENOENT || err == ENOTDIR; }

int exists(lua_State* L) {
    const char* path = vuk::checkCString(L, 1);
    struct stat info {};
    if (*path != '\0' && stat(path, &info) == 0) {
        lua_pushstring(L, S_ISDIR(info.st_mode) ? "dir" : "file");
        return 1;
    }
    int err = *path == '\0' ? ENOENT : errno;
    if (!isMissing(err)) {
        return vuk::guard(L, [&] { return vuk::pushErrno(L, path, err); });
    }
    lua_pushboolean(L, 0);
    return 1;
}

// True for a symbolic link, also one whose target is missing (which exists
// reports as missing).
int islink(lua_State* L) {
    const char* path = vuk::checkCString(L, 1);
    struct stat info {};
    bool found = *path != '\0' && lstat(path, &info) == 0;
    int err = *path == '\0' ? ENOENT : errno;
    if (!found && !isMissing(err)) {
        return vuk::guard(L, [&] { return vuk::pushErrno(L, path, err); });
    }
    lua_pushboolean(L, found && S_ISLNK(info.st_mode));
    return 1;
}

// Reads the names of a directory; 0 or the error number. The directory is
// closed before the caller builds Lua values, so a memory error there cannot
// leak it.
int readDirectory(const char* path, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path), closedir);
    if (!directory) {
        return errno;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory.get());
        if (!entry) {
            return errno;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
}

int listdir(lua_State* L) {
    const char* path = vuk::checkCString(L, 1);
    return vuk::guard(L, [&] {
        if (*path == '\0') {
            return pushMissing(L);
        }
        auto& names = LuaBox::push<std::vector<std::string>>(L);
        if (int err = readDirectory(path, names)) {
            return vuk::pushErrno(L, path, err);
        }
        lua_createtable(L, static_cast<int>(names.size()), 0);
        for (size_t i = 0; i < names.size(); ++i) {
            lua_pushlstring(L, names[i].data(), names[i].size());
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        LuaBox::release(L, -2);
        return 1;
    });
}

// Creates the directory prefix; 0 when it exists as a directory afterwards.
int makeDirectory(const std::string& prefix) {
    if (mkdir(prefix.c_str(), 0777) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat info {};
    if (stat(prefix.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// Creates every missing directory along the path; a failure names the prefix.
int mkdirAll(lua_State* L) {
    size_t length = 0;
    const char* path = vuk::checkCString(L, 1, &length);
    return vuk::guard(L, [&] {
        if (length == 0) {
            return pushMissing(L);
        }
        std::string text(path, length);
        size_t position = 0;
        while (position < length) {
            while (position < length && vuk::isSeparator(text[position])) {
                ++position;
            }
            if (position == length) {
                break;
            }
            while (position < length && !vuk::isSeparator(text[position])) {
                ++position;
            }
            std::string prefix = text.substr(0, position);
            if (int err = makeDirectory(prefix)) {
                return vuk::pushErrno(L, prefix, err);
            }
        }
        lua_pushboolean(L, 1);
        return 1;
    });
}

int mtime(lua_State* L) {
    const char* path = vuk::checkCString(L, 1);
    return vuk::guard(L, [&] {
        if (*path == '\0') {
            return pushMissing(L);
        }
        struct stat info {};
        if (stat(path, &info) != 0) {
            return vuk::pushErrno(L, path, errno);
        }
        lua_pushinteger(L, static_cast<lua_Integer>(info.st_mtime));
        return 1;
    });
}

int realpathOf(lua_State* L) {
    const char* path = vuk::checkCString(L, 1);
    return vuk::guard(L, [&] {
        if (*path == '\0') {
            return pushMissing(L);
        }
        char resolved[PATH_MAX];
        if (!realpath(path, resolved)) {
            return vuk::pushErrno(L, path, errno);
        }
        lua_pushstring(L, resolved);
        return 1;
    });
}

int tempdir(lua_State* L) {
    return vuk::guard(L, [&] {
        std::string directory = vuk::temporaryDirectory();
        lua_pushlstring(L, directory.data(), directory.size());
        return 1;
    });
}

const luaL_Reg kFsFunctions[] = {
    {"exists", exists}, {"islink", islink},       {"listdir", listdir}, {"mkdir", mkdirAll},
    {"mtime", mtime},   {"realpath", realpathOf}, {"tempdir", tempdir}, {nullptr, nullptr},
};

}  // namespace

extern "C" int luaopen_vuk_fs(lua_State* L) {
    luaL_checkversion(L);
    luaL_newlib(L, kFsFunctions);
    return 1;
}
