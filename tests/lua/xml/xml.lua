-- vuk.xml: the element model, the mended faults, and xmllint (libxml2) as an
-- independent parser. Usage: vuk-lua xml.lua path/to/xmllint
package.path = (arg[0]:match("(.*/)") or "./") .. "../?.lua;" .. package.path
local testing = require("testing")
local xml = require("vuk.xml")
local proc = require("vuk.proc")

local xmllint = assert(arg[1], "usage: xml.lua path/to/xmllint")

-- A text form of a value with the keys of every table sorted.
local function canonical(value)
    if type(value) ~= "table" then return string.format("%q", value) end
    local keys = {}
    for key in pairs(value) do keys[#keys + 1] = key end
    table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
    local parts = {}
    for _, key in ipairs(keys) do parts[#parts + 1] = tostring(key) .. "=" .. canonical(value[key]) end
    return "{" .. table.concat(parts, ",") .. "}"
end

-- xmllint's verdict on a text, and the string an XPath gives for it.
local function lint(text, xpath)
    local argv = {xmllint, "--noout", "-"}
    if xpath then argv = {xmllint, "--xpath", xpath, "-"} end
    local result = assert(proc.run(argv, {stdin = text, timeout = 20000}))
    return result.code == 0, result.stdout
end

-- All the character data of an element, in document order.
local function textOf(element)
    local pieces = {}
    for _, child in ipairs(element) do
        pieces[#pieces + 1] = type(child) == "table" and textOf(child) or child
    end
    return table.concat(pieces)
end

-- The element model.
local parsed = {
    {"<a x='1'>hi<b/></a>", nil, {name = "a", attr = {x = "1"}, "hi", {name = "b", attr = {}}}},
    {"<a>\n  <b/>\n</a>", nil, {name = "a", attr = {}, "\n  ", {name = "b", attr = {}}, "\n"}},
    {"<a>\n  <b/>\n</a>", {trim = true}, {name = "a", attr = {}, {name = "b", attr = {}}}},
    {"<a>&lt;&#65;&#x42;&amp;&gt;&quot;&apos;</a>", nil, {name = "a", attr = {}, "<AB&>\"'"}},
    {"\239\187\191<?xml version='1.0'?><!DOCTYPE a><!-- c --><a/><!-- after -->", nil, {name = "a", attr = {}}},
    {"<a:b c:d='e'/>", nil, {name = "a:b", attr = {["c:d"] = "e"}}},
    {"<a> <!-- c > d --> <b x='a>b'> <c/> </b>\t<![CDATA[ <x> ]]> t <?pi ?> </a>", nil,
     {name = "a", attr = {}, " ", " ", {name = "b", attr = {x = "a>b"}, " ", {name = "c", attr = {}}, " "}, "\t",
      " <x> ", " t ", " "}},
    {"<a> x <b> y </b></a>", {trim = true}, {name = "a", attr = {}, "x", {name = "b", attr = {}, "y"}}},
}
for _, case in ipairs(parsed) do
    local element, message = xml.parse(case[1], case[2])
    if case[3] then
        testing.eq(canonical(element), canonical(case[3]), "parse " .. case[1])
    else
        testing.check(element ~= nil, "parse " .. case[1], message)
    end
end

-- Refused documents: each also refused by xmllint, except those deeper than
-- the module's limit of 101 levels, which are well-formed.
local deep = string.rep("<a>", 100000)
local refused = {
    {"", "the document has no element"},
    {"  ", "the document has no element"},
    {"<!-- only -->", "the document has no element"},
    {"<a>", "unexpected end of data (at offset 3)"},
    {"<a></b>", "invalid closing tag name (at offset 6)"},
    {"<a><b></a></b>", "invalid closing tag name (at offset 9)"},
    {"<a>&foo;</a>", "the entity reference '&foo;' is not one XML predefines (at offset 3)"},
    {"<a x='&nbsp;'/>", "the entity reference '&nbsp;' is not one XML predefines (at offset 6)"},
    {"<a>&#0;</a>", "the character reference '&#0;' is not a character XML allows (at offset 3)"},
    {"<a>&#x1;</a>", "the character reference '&#x1;' is not a character XML allows (at offset 3)"},
    {"<a>&#xD800;</a>", "the character reference '&#xD800;' is not a character XML allows (at offset 3)"},
    {"<a>&#x110000;</a>", "the character reference '&#x110000;' is not a character XML allows (at offset 3)"},
    {"<a>&#x10000000000000041;</a>", "the character reference '&#x10000000000000041;' is not a character XML " ..
        "allows (at offset 3)"},
    {"<a>&#1a;</a>", "the character reference '&#1a;' is not a character XML allows (at offset 3)"},
    {"<a>x & y</a>", "a '&' that begins no reference (at offset 5)"},
    {"<a>x\0y</a>", "the document contains a zero byte (at offset 4)"},
    -- Not well-formed, though a lenient parser takes them.
    {"<a x='1' x='2'/>", "an attribute given twice (at offset 9)"},
    {"<a x='1' y=\"2\" x = '3'/>", "an attribute given twice (at offset 15)"},
    {"<a>x]]>y</a>", "']]>' in text (at offset 4)"},
    {"<a>\255</a>", "the document is not UTF-8 (at offset 3)"},
    {"<a>caf\195</a>", "the document is not UTF-8 (at offset 6)"},
    {"<![CDATA[x]]><a/>", "a CDATA section outside the root element (at offset 0)"},
    {"<a/><b/>", "a second root element (at offset 4)"},
    {"<a><b/></a><c/>", "a second root element (at offset 11)"},
    {"x<a/>", "text outside the root element (at offset 0)"},
    {"<a/>x", "text outside the root element (at offset 4)"},
    {" <?xml version='1.0'?><a/>", "an XML declaration that is not at the start (at offset 1)"},
    {"<a><?xml version='1.0'?></a>", "an XML declaration that is not at the start (at offset 3)"},
    {deep, "the document is nested too deeply"},
    {string.rep("<a>", 102) .. string.rep("</a>", 102), "the document is nested too deeply", true},
    {string.rep("<a x='>'>", 102) .. string.rep("</a>", 102), "the document is nested too deeply", true},
}
for _, case in ipairs(refused) do
    local name = "refuse " .. (#case[1] > 40 and case[1]:sub(1, 40) .. "..." or case[1])
    local results = table.pack(xml.parse(case[1]))
    testing.eq(results[1], nil, name)
    testing.eq(results[2], case[2], name .. ": message")
    if case[1]:find("<") and not case[3] then testing.eq(lint(case[1]), false, name .. ": xmllint refuses it too") end
end
local levels = string.rep("<a>", 101) .. string.rep("</a>", 101)
testing.check(xml.parse(levels) ~= nil, "101 levels parse")

-- Accepted documents: xmllint accepts them and finds the same character data.
local accepted = {
    "<a x='1'>hi<b>there</b></a>",
    "<a>\n  <b/>\n\t</a>",
    "<a>&lt;&#65;&#x1F600;&amp;</a>",
    "<a>caf\195\169 <![CDATA[<raw> & ]]> end</a>",
    "<a><!-- c --> x <?pi y?> z </a>",
    "<r xmlns:p='urn:x'><p:e p:a='v'>t</p:e></r>",
    "\n<a x='1' y='x=1'>]]</a>\n",
    "<?xml version='1.0'?>\n<a/>",
}
for _, text in ipairs(accepted) do
    local element = xml.parse(text)
    testing.check(element ~= nil, "accept " .. text)
    local ok, data = lint(text, "string(/*)")
    testing.check(ok, "xmllint accepts " .. text)
    testing.eq(element and textOf(element) .. "\n", data, "the same character data as xmllint: " .. text)
end

-- Encoding.
local encoded = {
    {{name = "a", attr = {q = 'say "hi"'}, "x < y"}, '<a q="say &quot;hi&quot;">x &lt; y</a>'},
    {{name = "a"}, "<a/>"},
    {{name = "a", attr = {z = "1", b = "2", m = "3"}}, '<a b="2" m="3" z="1"/>'},
    {{name = "a", attr = {v = "\t\n\r x"}}, '<a v="&#9;&#10;&#13; x"/>'},
    {{name = "a", "line\r\nnext\ttab"}, "<a>line&#13;\nnext\ttab</a>"},
    {{name = "a", attr = {n = 2.5, i = 3, t = true}, 7, 1.0}, '<a i="3" n="2.5" t="">71.0</a>'},
    {{name = "a", attr = {[1] = "skipped", ok = "'"}, "'&"}, "<a ok=\"'\">'&amp;</a>"},
    {{name = "a:b-c.d_e", {name = "\195\169"}}, "<a:b-c.d_e><\195\169/></a:b-c.d_e>"},
}
for _, case in ipairs(encoded) do testing.eq(xml.encode(case[1]), case[2], "encode " .. case[2]) end
local function nested(levels)
    local element = {name = "x"}
    for _ = 2, levels do element = {name = "x", element} end
    return element
end
local looped = {name = "a"}
looped[1] = looped
local encodeErrors = {
    {{name = "a b"}, "'a b' is not a usable element name"},
    {{name = ""}, "'' is not a usable element name"},
    {{name = "1a"}, "'1a' is not a usable element name"},
    {{name = "a\0"}, "'a\0' is not a usable element name"},
    {{name = "a!"}, "'a!' is not a usable element name"},
    {{}, "every element needs a 'name'"},
    {{name = 5}, "every element needs a 'name'"},
    {{name = "a", true}, "a child of <a> is a boolean, not an element or a string"},
    {{name = "a", attr = {["b c"] = "1"}}, "'b c' is not a usable attribute name"},
    {{name = "a", attr = {["b="] = "1"}}, "'b=' is not a usable attribute name"},
    {{name = "a", "x\1y"}, "the text in <a> holds a control character XML does not allow"},
    {{name = "a", "\0"}, "the text in <a> holds a control character XML does not allow"},
    {{name = "a", attr = {v = "\27[0m"}}, "the attribute 'v' of <a> holds a control character XML does not allow"},
    {nested(102), "the element is nested too deeply"},
    {looped, "the element is nested too deeply"},
}
for _, case in ipairs(encodeErrors) do
    local results = table.pack(xml.encode(case[1]))
    testing.eq(results[1], nil, "encode fails: " .. case[2])
    testing.eq(results[2], case[2], "encode message: " .. case[2])
end
testing.check(xml.encode(nested(101)) ~= nil, "101 levels encode")
testing.matches(select(2, pcall(xml.encode, "x")), "bad argument #1 to '[%w.]*encode' %(table expected, got string%)",
    "encode of a string raises")

-- What encode writes, xmllint reads back unchanged; parse reads it back too.
local values = {"plain", "\ttab", "line\nfeed", "cr\r\nlf", "  spaced  ", "<&>\"'", "caf\195\169", ""}
for _, value in ipairs(values) do
    local element = {name = "a", attr = {v = value}, value}
    local text = xml.encode(element)
    local ok, attribute = lint(text, "string(/a/@v)")
    testing.check(ok, "xmllint accepts " .. text)
    testing.eq(attribute, value .. "\n", "xmllint reads the attribute back: " .. text)
    testing.eq(select(2, lint(text, "string(/a)")), value .. "\n", "xmllint reads the text back: " .. text)
    local again = xml.parse(text)
    testing.eq(again and again.attr.v, value, "parse reads the attribute back: " .. text)
    testing.eq(again and (again[1] or ""), value, "parse reads the text back: " .. text)
end
local document = xml.parse("<list kind='x'><item id='1' name='a'>one</item><item name='b' id='2'/></list>")
testing.eq(xml.encode(document), '<list kind="x"><item id="1" name="a">one</item><item id="2" name="b"/></list>',
    "parse and encode again keep names, attributes and text")

testing.finish()
