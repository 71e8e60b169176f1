// One HTTP exchange as the services see it, independent of the server that carries it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QIODevice>

#include "common/value.h"

namespace lumro::backend {

struct HttpRequest {
    std::string method;                                     // "GET", "POST", ...
    std::string path;                                       // as received, still percent-encoded
    std::vector<std::pair<std::string, std::string>> query; // decoded
    std::map<std::string, std::string> headers;             // names in lower case
    QByteArray body;
    std::string peer; // the client's network address
    // Whether the client still waits for the answer; empty: it does.
    std::function<bool()> stillWanted;

    [[nodiscard]] bool wanted() const { return !stillWanted || stillWanted(); }
    [[nodiscard]] std::string header(const std::string& lowerName) const
    {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
    [[nodiscard]] std::optional<std::string> queryValue(const std::string& name) const
    {
        for (const auto& [k, v] : query) {
            if (k == name) {
                return v;
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::vector<std::string> queryValues(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& [k, v] : query) {
            if (k == name) {
                out.push_back(v);
            }
        }
        return out;
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    QByteArray body;
    // A body read from a file while it goes out instead of body: opens the file at the
    // answer's first byte (null when it is gone); streamLength bytes are sent.
    std::function<std::unique_ptr<QIODevice>()> stream;
    std::int64_t streamLength = 0;

    static HttpResponse json(int status, const Value& body)
    {
        HttpResponse r;
        r.status = status;
        r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        r.body = QByteArray::fromStdString(body.dump());
        return r;
    }
};

} // namespace lumro::backend
