#include "cli/viewer_modules.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace halvane::cli {
namespace {

struct Import {
    std::vector<std::string> names;
    std::string from;  // the module's name in the viewer ("helpers.js")
};

struct Module {
    std::string body;  // without its import lines and `export` words
    std::vector<Import> imports;
    std::vector<std::string> exports;
    std::vector<std::string> declared;  // its top-level names
};

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool identifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}

bool isIdentifier(std::string_view s) {
    return !s.empty() && !(s.front() >= '0' && s.front() <= '9') &&
           std::all_of(s.begin(), s.end(), identifierChar);
}

// What follows "import" up to its ";": `{a, b} from './x.js'`, nothing else.
Expected<Import, std::string> parseImport(std::string_view statement) {
    const auto bad = [&] {
        return unexpected("an import not of the form {a, b} from './x.js': import" +
                          std::string(statement));
    };
    std::string_view s = trim(statement);
    auto close = s.find('}');
    if (!startsWith(s, "{") || close == std::string_view::npos)
        return bad();
    Import import;
    std::string_view names = s.substr(1, close - 1);
    while (!trim(names).empty()) {
        auto comma = names.find(',');
        std::string_view name = trim(names.substr(0, comma));
        if (!isIdentifier(name))
            return bad();  // a renaming ("a as b") too: joined, both would be one name
        import.names.emplace_back(name);
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    std::string_view rest = trim(s.substr(close + 1));
    if (!startsWith(rest, "from"))
        return bad();
    std::string_view source = trim(rest.substr(4));
    if (source.size() < 2 || (source.front() != '\'' && source.front() != '"') ||
        source.back() != source.front())
        return bad();
    source = source.substr(1, source.size() - 2);
    if (!startsWith(source, "./") || source.find('/', 2) != std::string_view::npos ||
        source.size() == 2)
        return bad();
    import.from = std::string(source.substr(2));
    return import;
}

// The name a top-level declaration line declares, if it is one.
std::optional<std::string> declaredName(std::string_view line) {
    for (std::string_view keyword :
         {"async function ", "function* ", "function ", "class ", "const ", "let ", "var "}) {
        if (!startsWith(line, keyword))
            continue;
        std::string_view rest = line.substr(keyword.size());
        std::size_t n = 0;
        while (n < rest.size() && identifierChar(rest[n]))
            ++n;
        if (isIdentifier(rest.substr(0, n)))
            return std::string(rest.substr(0, n));
    }
    return std::nullopt;
}

// Top-level lines start in the first column: that is where imports, exports and declarations
// are looked for.
Expected<Module, std::string> parseModule(std::string_view name, std::string_view text) {
    Module module;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (startsWith(line, "import ") || startsWith(line, "import{")) {
            auto semicolon = text.find(';', at);
            if (semicolon == std::string_view::npos)
                return unexpected(std::string(name) + ": an import without its \";\"");
            auto import = parseImport(text.substr(at + 6, semicolon - at - 6));
            if (!import)
                return unexpected(std::string(name) + ": " + import.error());
            module.imports.push_back(std::move(*import));
            end = text.find('\n', semicolon);
            std::size_t after = end == std::string_view::npos ? text.size() : end;
            if (!trim(text.substr(semicolon + 1, after - semicolon - 1)).empty())
                return unexpected(std::string(name) + ": more than an import on its line");
            at = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        const bool exported = startsWith(line, "export ");
        if (exported)
            line.remove_prefix(7);
        auto declared = declaredName(line);
        if (exported && !declared)
            return unexpected(std::string(name) +
                              ": an export that is not `export` before a declaration: export " +
                              std::string(line));
        if (declared) {
            module.declared.push_back(*declared);
            if (exported)
                module.exports.push_back(*declared);
        }
        module.body.append(line);
        if (end != std::string_view::npos)
            module.body += '\n';
        at = next;
    }
    return module;
}

struct Joining {
    const ViewerFiles& viewer;
    std::map<std::string, bool, std::less<>> joined;  // false while its imports are being joined
    std::map<std::string, std::vector<std::string>, std::less<>> exports;
    std::map<std::string, std::string, std::less<>> declaredIn;
    std::string script;
};

// Joins `name` after what it imports; the reason when it cannot be.
std::optional<std::string> join(Joining& j, const std::string& name, std::string_view importer) {
    if (auto seen = j.joined.find(name); seen != j.joined.end()) {
        if (seen->second)
            return std::nullopt;
        return name + " is imported in a cycle (by " + std::string(importer) + ")";
    }
    auto text = j.viewer.file(name);
    if (!text)
        return std::string(importer) + " imports " + name + ", which the viewer does not have";
    auto module = parseModule(name, *text);
    if (!module)
        return module.error();
    j.joined[name] = false;
    for (const Import& import : module->imports) {
        if (auto error = join(j, import.from, name))
            return error;
        const auto& exported = j.exports[import.from];
        for (const auto& imported : import.names) {
            if (std::find(exported.begin(), exported.end(), imported) == exported.end())
                return name + " imports " + imported + ", which " + import.from +
                       " does not export";
        }
    }
    for (const auto& declared : module->declared) {
        auto [first, added] = j.declaredIn.emplace(declared, name);
        if (!added)
            return declared + " is declared at the top of both " + first->second + " and " + name;
    }
    j.exports[name] = module->exports;
    j.script += "// " + name + "\n" + module->body;
    if (!j.script.empty() && j.script.back() != '\n')
        j.script += '\n';
    j.joined[name] = true;
    return std::nullopt;
}

}  // namespace

Expected<std::string, std::string> joinModules(const ViewerFiles& viewer, std::string_view entry) {
    Joining j{viewer, {}, {}, {}, {}};
    if (auto error = join(j, std::string(entry), "index.html"))
        return unexpected(std::move(*error));
    return std::move(j.script);
}

}  // namespace halvane::cli
