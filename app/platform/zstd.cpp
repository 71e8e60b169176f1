/*
 * Holds the process-wide client pointer in a function-local static, built on first use, and hands
 * out shared copies of it.
 */
#include "app/platform/zstd.h"

namespace lumro {
namespace {
std::shared_ptr<ZstdClient>& installedClient()
{
    static std::shared_ptr<ZstdClient> client;
    return client;
}
} // namespace

void zstd::installClient(std::shared_ptr<ZstdClient> client)
{
    installedClient() = std::move(client);
}

std::shared_ptr<ZstdClient> zstd::client()
{
    return installedClient();
}

} // namespace lumro
