-- vuk.http against real servers on 127.0.0.1 (and ::1): Python's http.server
-- and a raw-socket server whose replies are well-formed, broken, endless or
-- oversized (http_server.py). Usage: vuk-lua http.lua path/to/http_server.py
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local http = require("vuk.http")
local proc = require("vuk.proc")
local sys = require("vuk.sys")
local fs = require("vuk.fs")

local serverScript = assert(arg[1], "usage: http.lua path/to/http_server.py")
local work = testing.tempDir()
local servers = {}

-- Starts a server and waits (up to 10 s) for the port it prints.
local function startServer(...)
    local portFile = work .. "/port" .. (#servers + 1)
    local handle = assert(proc.spawn({"python3", serverScript, ...}, {stdout = portFile}))
    servers[#servers + 1] = handle
    local deadline = sys.clock() + 10000
    while sys.clock() < deadline do
        local port = (testing.readFile(portFile) or ""):match("^(%S+)\n")
        if port then return port ~= "none" and port or nil end
        sys.sleep(20)
    end
    error("the server " .. table.concat({...}, " ") .. " did not start")
end

local function get(url, options)
    options = options or {}
    options.url = url
    return http.request(options)
end

local function failure(url, options)
    local response, message = get(url, options)
    return response == nil and message or "no failure"
end

-- Python's http.server with real files.
local site = work .. "/site"
fs.mkdir(site)
testing.writeFile(site .. "/hello.txt", "hello world\n")
testing.writeFile(site .. "/large.bin", string.rep("0123456789abcdef", 200000))
local filesPort = startServer("files", site)
local base = "http://127.0.0.1:" .. filesPort
local response = get(base .. "/hello.txt")
testing.eq(response and response.status, 200, "files: status")
testing.eq(response and response.reason, "OK", "files: reason")
testing.eq(response and response.body, "hello world\n", "files: body")
testing.eq(response and response.headers["content-length"], "12", "files: content-length")
testing.eq(response and response.headers["content-type"], "text/plain", "files: content-type")
response = get("http://localhost:" .. filesPort .. "/hello.txt?q=1#part", {method = "head"})
testing.eq(response and response.status, 200, "files: HEAD by localhost")
testing.eq(response and response.body, "", "files: HEAD has no body")
response = get(base .. "/large.bin")
testing.eq(response and #response.body, 3200000, "files: a 3.2 MB body")
testing.eq(failure(base .. "/large.bin", {bodyLimit = 1000000}),
    "the response body is larger than the limit of 1000000 bytes", "files: body limit")
testing.eq(get(base .. "/missing").status, 404, "files: 404")

-- The raw server: what is sent, and replies of every shape.
local port = startServer("raw")
local raw = "http://127.0.0.1:" .. port
local function sent(url, options)
    local reply = get(url, options)
    return reply and reply.body or "failed"
end
local request = sent("http://localhost:" .. port .. "/echo?x=1#fragment")
testing.eq(request, "GET /echo?x=1 HTTP/1.1\r\nHost: localhost:" .. port .. "\r\nContent-Length: 0\r\n" ..
    "Connection: close\r\n\r\n", "GET: request line and headers, no fragment")
request = sent(raw .. "/echo", {method = "post", body = '{"a":1}'})
testing.matches(request, "^POST /echo HTTP/1%.1\r\n", "POST: method upper-cased")
testing.matches(request, "\r\nContent%-Type: application/json\r\n", "POST: JSON content type added")
testing.matches(request, "\r\nContent%-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}$", "POST: length and body")
request = sent(raw .. "/echo", {method = "PUT", body = "x", headers = {["Content-Type"] = "text/plain",
    Connection = "keep-alive", ["Transfer-Encoding"] = "chunked", ["X-Number"] = 5}})
testing.matches(request, "\r\nContent%-Type: text/plain\r\n", "the script's content type replaces the default")
testing.check(not request:find("application/json", 1, true), "no default content type beside the script's")
testing.check(not request:find("keep-alive", 1, true), "a script Connection header is dropped")
testing.check(not request:find("chunked", 1, true), "a script Transfer-Encoding header is dropped")
testing.matches(request, "\r\nX%-Number: 5\r\n", "a number header value")
request = sent(raw .. "/echo", {headers = {Host = "example"}})
testing.matches(request, "\r\nHost: example\r\n", "the script's Host header")
testing.eq(select(2, request:gsub("Host:", "")), 1, "one Host header")
testing.matches(sent("http://[::ffff:127.0.0.1]:" .. port .. "/echo"), "^GET /echo ", "IPv4-mapped ::ffff:127.0.0.1")

local replies = {
    {"/chunked", {status = 200, body = "abcdefghi"}},
    {"/chunked-extension", {body = "abcd"}},
    {"/chunked-upper", {body = "0123456789"}},
    {"/no-length", {body = "until close"}},
    {"/interim", {status = 200, body = "ok"}},
    {"/reason", {status = 404, reason = "Not Found", body = ""}},
    {"/no-content", {status = 204, body = ""}},
    {"/not-modified", {status = 304, body = ""}},
    {"/big-body", {status = 200}},
}
for _, case in ipairs(replies) do
    response = get(raw .. case[1])
    for key, value in pairs(case[2]) do testing.eq(response and response[key], value, case[1] .. ": " .. key) end
end
testing.eq(get(raw .. "/cookies").headers["set-cookie"], "a, b", "repeated headers are joined")
testing.eq(get(raw .. "/no-length").headers["x-a"], "spaced value", "header values are trimmed")
testing.eq(#get(raw .. "/big-body").body, 5 * 1024 * 1024, "a 5 MiB body without length")
testing.eq(get(raw .. "/head", {method = "HEAD"}).body, "", "HEAD does not wait for the announced body")

-- Broken and oversized replies are errors, never a short success.
local broken = {
    {"/bad-chunk", "the chunked response has a malformed chunk header"},
    {"/bad-chunk-tail", "the chunked response has a malformed chunk header"},
    {"/chunk-no-break", "the chunked response has no line break after a chunk"},
    {"/chunk-cut", "the chunked response ended in the middle of a chunk"},
    {"/chunk-header-cut", "the chunked response ended in the middle of a chunk header"},
    {"/short", "the response ended before its body was complete"},
    {"/headers-cut", "the response ended before its headers were complete"},
    {"/not-http", "the response is not HTTP"},
    {"/no-status", "the response has no status code"},
    {"/bad-length", "the response has an invalid content-length"},
    {"/two-lengths", "the response has an invalid content-length"},
    {"/huge-length", "the response body is larger than the limit of 67108864 bytes"},
    {"/big-headers", "the response headers are larger than 65536 bytes"},
    {"/big-body", "the response body is larger than the limit of 1000000 bytes", {bodyLimit = 1000000}},
    {"/big-chunks", "the response body is larger than the limit of 1000 bytes", {bodyLimit = 1000}},
}
for _, case in ipairs(broken) do testing.eq(failure(raw .. case[1], case[3]), case[2], case[1]) end

-- A time-out of 0 waits for nothing.
testing.check(failure(raw .. "/never-close", {timeout = 0}):find("timed out") ~= nil, "timeout 0")

-- One deadline: a server that never closes, even after a whole response.
for _, path in ipairs({"/never-close", "/complete-never-close"}) do
    local start = sys.clock()
    testing.eq(failure(raw .. path, {timeout = 300}), "the response timed out", path)
    local took = sys.clock() - start
    testing.check(took >= 300 and took < 5000, path .. ": returns at the time-out", tostring(took))
end

-- A server that resets while the request is sent: an error, not SIGPIPE.
testing.matches(failure(raw .. "/close-early", {method = "POST", body = string.rep("x", 16 * 1024 * 1024)}),
    "^cannot send the request: ", "a reset while sending")

-- IPv6 loopback, when the machine has it.
local port6 = startServer("raw", "ipv6")
if port6 then
    testing.matches(sent("http://[::1]:" .. port6 .. "/echo"), "^GET /echo HTTP/1%.1\r\nHost: %[::1%]:" .. port6,
        "IPv6: the Host header in brackets")
end

-- URLs and hosts: no name is looked up, ports are decimal 1 to 65535.
local refused = {
    {"http://127.0.0.1:9/", "^127%.0%.0%.1:9: .* %(nothing is listening there%)$"},
    {"http://example.com/", "^example%.com: not a loopback address; vuk%.http reaches local servers only$"},
    {"http://10.0.0.1:" .. port .. "/", "^10%.0%.0%.1: not a loopback address"},
    {"http://[2001:db8::1]/", "^2001:db8::1: not a loopback address"},
    {"http://127.0.0.1.example.com/", "not a loopback address"},
    {"https://localhost/", "^https://localhost/: https is not supported, this client is loopback only$"},
    {"ftp://localhost/", "^ftp://localhost/: only http:// URLs are supported$"},
    {"localhost:80/", "^localhost:80/: not an absolute URL$"},
    {"http://[::1/", "^http://%[::1/: unterminated IPv6 address$"},
    {"http:///x", "^http:///x: no host$"},
    {"http://localhost:http/", "'http' is not a port number %(1 to 65535%)$"},
    {"http://localhost:0/", "'0' is not a port number"},
    {"http://localhost:65536/", "'65536' is not a port number"},
    {"http://localhost:4294967376/", "'4294967376' is not a port number"},
    {"http://localhost:+80/", "'%+80' is not a port number"},
    {"http://localhost:80 /", "cannot be sent$"},
    {"http://localhost/a\r\nX: y", "cannot be sent$"},
    {"http://localhost/a\0b", "cannot be sent$"},
}
for _, case in ipairs(refused) do testing.matches(failure(case[1]), case[2], case[1]) end

-- Misuse gives nil and a message too; nothing that would change the request
-- line or the headers is sent.
local misuse = {
    {"x", "vuk.http.request takes a table, not a string"},
    {{}, "vuk.http.request needs a url"},
    {{url = raw, method = 5}, "the method must be a string, not a number"},
    {{url = raw, method = "GET / HTTP/1.1\r\nX:"}, "the method must be a token (letters, digits and !#$%&'*+-.^_`|~)"},
    {{url = raw, method = ""}, "the method must be a token (letters, digits and !#$%&'*+-.^_`|~)"},
    {{url = raw, headers = "x"}, "the headers must be a table, not a string"},
    {{url = raw, headers = {[1] = "x"}}, "every header name must be a string"},
    {{url = raw, headers = {X = {}}}, "the value of the header 'X' must be a string"},
    {{url = raw, headers = {["X Y"] = "1"}}, "the header name 'X Y' is not a token"},
    {{url = raw, headers = {["X:"] = "1"}}, "the header name 'X:' is not a token"},
    {{url = raw, headers = {X = "1\r\nInjected: yes"}}, "the value of the header 'X' contains a line break or a zero byte"},
    {{url = raw, headers = {X = "1\0"}}, "the value of the header 'X' contains a line break or a zero byte"},
    {{url = raw, body = "abc", headers = {["Content-Length"] = "2"}}, "the header 'Content-Length' must be the length of the body, 3"},
    {{url = raw, headers = {["content-length"] = "5"}}, "the header 'content-length' must be the length of the body, 0"},
    {{url = raw, timeout = 0 / 0}, "timeout must be a number of milliseconds (0 or more)"},
    {{url = raw, timeout = -1}, "timeout must be a number of milliseconds (0 or more)"},
    {{url = raw, timeout = "soon"}, "timeout must be a number of milliseconds (0 or more)"},
    {{url = raw, bodyLimit = -1}, "bodyLimit must be a number of bytes"},
    {{url = raw, bodyLimit = "big"}, "bodyLimit must be a number of bytes"},
}
for _, case in ipairs(misuse) do
    local results = table.pack(http.request(case[1]))
    testing.eq(results.n, 2, case[2] .. ": two results")
    testing.eq(results[2], case[2], case[2])
end

-- No descriptor is left open, whatever the outcome.
local before = #fs.listdir("/proc/self/fd")
for _ = 1, 20 do
    get(raw .. "/chunked")
    get(raw .. "/short")
    get("http://127.0.0.1:9/")
    get(raw .. "/never-close", {timeout = 10})
end
testing.eq(#fs.listdir("/proc/self/fd"), before, "descriptors stay flat")

for _, server in ipairs(servers) do server:kill() end
os.execute("rm -rf " .. testing.quote(work))
testing.finish()
