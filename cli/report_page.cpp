#include "cli/report_page.hpp"

#include "cli/private_file.hpp"
#include "cli/viewer_modules.hpp"

#include <openssl/evp.h>

#include <ctime>

#include <algorithm>
#include <cctype>
#include <vector>

namespace halvane::cli {
namespace {

// Runs before the viewer: the viewer asks the server's view endpoint for the report named in the
// link; here the report is in the page, so that request is answered from it and every other
// request fails. The link's report name is set when the file was opened without one.
constexpr std::string_view kOfflineScript = R"js((function() {
    'use strict';
    var view = document.getElementById('halvane-view').textContent;
    window.fetch = function(url) {
        if (typeof url === 'string' && url.indexOf('api/v1/view/') === 0) {
            return Promise.resolve(new Response(
                view, {status: 200, headers: {'Content-Type': 'application/json'}}));
        }
        return Promise.reject(new TypeError('this saved report makes no requests'));
    };
    if (!/verification_token=/.test(window.location.hash || '')) {
        var hash = '#/view-report/?verification_token=saved-report';
        try {
            window.history.replaceState(null, '', hash);
        } catch (e) {
            window.location.hash = hash;
        }
    }
})();
)js";

struct Tag {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the tag (for a script, past its "</script>")
    std::string name;     // the file it names
    bool module = false;  // a <script type="module">
};

struct InlineScript {
    std::string text;
    bool module = false;
};

// The value of attribute `name` inside the tag text, or "".
std::string attribute(std::string_view tag, std::string_view name) {
    std::string key = " " + std::string(name) + "=\"";
    auto at = tag.find(key);
    if (at == std::string_view::npos)
        return "";
    auto from = at + key.size();
    auto to = tag.find('"', from);
    return to == std::string_view::npos ? "" : std::string(tag.substr(from, to - from));
}

// Every `<open ...>` tag (with `attr`) of the page, in order; for scripts `close` ends it.
std::vector<Tag> findTags(std::string_view html, std::string_view open, std::string_view attr,
                          std::string_view close) {
    std::vector<Tag> tags;
    std::size_t from = 0;
    while ((from = html.find(open, from)) != std::string_view::npos) {
        auto gt = html.find('>', from);
        if (gt == std::string_view::npos)
            break;
        std::string_view tag = html.substr(from, gt + 1 - from);
        std::string name = attribute(tag, attr);
        std::size_t end = gt + 1;
        if (!close.empty()) {
            auto closing = html.find(close, end);
            end = closing == std::string_view::npos ? end : closing + close.size();
        }
        if (!name.empty() && (open != "<link" || attribute(tag, "rel") == "stylesheet"))
            tags.push_back({from, end, std::move(name), attribute(tag, "type") == "module"});
        from = end;
    }
    return tags;
}

std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Whether an inline element holding the text would end early.
bool containsScriptEnd(std::string_view text) {
    constexpr std::string_view end = "</script";
    for (std::size_t i = text.find("</"); i != std::string_view::npos; i = text.find("</", i + 1)) {
        std::size_t j = 0;
        while (j < end.size() && i + j < text.size() &&
               std::tolower(static_cast<unsigned char>(text[i + j])) == end[j])
            ++j;
        if (j == end.size())
            return true;
    }
    return false;
}

}  // namespace

std::string scriptSafeJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string cspHash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return "sha256-" + base64(digest, size);
}

std::optional<std::string_view> ViewerFiles::file(std::string_view name) const {
    for (const ViewerFile& f : files) {
        if (f.name == name)
            return f.text;
    }
    return std::nullopt;
}

Expected<std::string, std::string> reportPage(const ViewerFiles& viewer, std::string_view payload,
                                              std::string_view record, std::string_view createdAt) {
    std::string_view html = viewer.indexHtml;
    std::vector<Tag> styles = findTags(html, "<link", "href", "");
    std::vector<Tag> scripts = findTags(html, "<script", "src", "</script>");

    // The page without its links to files; the styles take the links' places, the scripts go at
    // the end of the body, where the elements they draw into exist already.
    std::vector<std::string> inlineStyles;
    std::vector<InlineScript> inlineScripts = {{std::string(kOfflineScript), false}};
    std::vector<Tag> all = styles;
    all.insert(all.end(), scripts.begin(), scripts.end());
    std::sort(all.begin(), all.end(), [](const Tag& a, const Tag& b) { return a.begin < b.begin; });
    std::string page;
    std::size_t at = 0;
    for (const Tag& tag : all) {
        auto text = viewer.file(tag.name);
        if (!text)
            return unexpected("the viewer's index.html names " + tag.name +
                              ", which a saved report cannot hold");
        std::string inlined(*text);
        if (tag.module) {
            // A page from disk loads no module file: the modules go in as one.
            auto joined = joinModules(viewer, tag.name);
            if (!joined)
                return unexpected("the viewer's modules cannot be joined: " + joined.error());
            inlined = std::move(*joined);
        }
        if (containsScriptEnd(inlined))
            return unexpected("the viewer's " + tag.name + " holds \"</script\"");
        page.append(html.substr(at, tag.begin - at));
        if (html.substr(tag.begin, 5) == "<link") {
            page += "<style>";
            page.append(inlined);
            page += "</style>";
            inlineStyles.push_back(std::move(inlined));
        } else {
            inlineScripts.push_back({std::move(inlined), tag.module});
        }
        at = tag.end;
    }
    page.append(html.substr(at));

    std::string policy = "default-src 'none'; script-src";
    for (const auto& script : inlineScripts)
        policy += " '" + cspHash(script.text) + "'";
    policy += "; style-src";
    for (const auto& style : inlineStyles)
        policy += " '" + cspHash(style) + "'";
    if (inlineStyles.empty())
        policy += " 'none'";
    policy += "; img-src data:; base-uri 'none'; form-action 'none'";
    const std::string meta =
        "\n<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">";
    // Before any style or script: a policy applies only to what comes after it.
    auto head = page.find("<head>");
    if (head == std::string::npos)
        return unexpected(std::string("the viewer's index.html has no <head>"));
    page.insert(head + 6, meta);

    std::string tail = "<script type=\"application/json\" id=\"halvane-view\">";
    tail += scriptSafeJson("{\"created_at\":\"" + std::string(createdAt) + "\",\"payload\":" +
                           std::string(payload) + ",\"record\":" + std::string(record) + "}");
    tail += "</script>\n";
    // A module script runs once the page is parsed, after the classic ones before it (the page's
    // own script, which must come first, and Chart.js), as it does on the server.
    for (const auto& script : inlineScripts) {
        tail += script.module ? "<script type=\"module\">" : "<script>";
        tail.append(script.text);
        tail += "</script>\n";
    }
    auto bodyEnd = page.rfind("</body>");
    if (bodyEnd == std::string::npos)
        return unexpected(std::string("the viewer's index.html has no </body>"));
    page.insert(bodyEnd, tail);
    return page;
}

std::optional<std::string> writeReportPage(const std::string& path, std::string_view payload,
                                           std::string_view record) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char created[32];
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    auto page = reportPage(builtInViewer(), payload, record, created);
    if (!page)
        return page.error();
    return writePrivateFile(path, *page);
}

}  // namespace halvane::cli
