/*
 * Keeps the process's three cloud clients behind accessors that throw until install() has supplied
 * them, and encodes times as marker objects inside plain values. The pointers are not owned, so
 * the clients must outlive their use here.
 */
#include "app/platform/cloud.h"

namespace lumro::cloud {
namespace {
CloudAuth* g_auth = nullptr;
CloudDocuments* g_documents = nullptr;
CloudStorage* g_storage = nullptr;

template <class T>
T& require(T* p, const char* what)
{
    if (!p) {
        throw Exception(std::string("cloud client not initialised: ") + what);
    }
    return *p;
}
} // namespace

void install(CloudAuth* auth, CloudDocuments* documents, CloudStorage* storage)
{
    g_auth = auth;
    g_documents = documents;
    g_storage = storage;
}

CloudAuth& auth()
{
    return require(g_auth, "auth");
}
CloudDocuments& documents()
{
    return require(g_documents, "documents");
}
CloudStorage& storage()
{
    return require(g_storage, "storage");
}

Value timestamp(const QDateTime& time)
{
    Value v = Value::object();
    // Milliseconds are padded to six digits: a time ending in .250 is written as .250000Z.
    v["$timestamp"] = time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000Z")).toStdString();
    return v;
}

Value serverTimestamp()
{
    Value v = Value::object();
    v["$serverTimestamp"] = true;
    return v;
}

std::optional<QDateTime> asTimestamp(const Value& v)
{
    const Value* t = value::find(v, "$timestamp");
    // A marker has exactly one key; with further fields the object is ordinary data.
    if (!t || !t->is_string() || v.size() != 1) {
        return std::nullopt;
    }
    QDateTime dt = QDateTime::fromString(QString::fromStdString(t->get<std::string>()), Qt::ISODateWithMs);
    if (!dt.isValid()) {
        return std::nullopt;
    }
    return dt.toUTC();
}

bool isServerTimestamp(const Value& v)
{
    const Value* t = value::find(v, "$serverTimestamp");
    // Only the value true counts, as serverTimestamp() writes it.
    return t && v.size() == 1 && t->is_boolean() && t->get<bool>();
}

} // namespace lumro::cloud
