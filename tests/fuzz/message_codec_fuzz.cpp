// libFuzzer target for the channel decoders: any input either decodes or throws CodecError.
#include <cstddef>
#include <cstdint>

#include "common/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const lumro::codec::ByteView bytes(data, size);
    try {
        (void)lumro::codec::decode(bytes);
    } catch (const lumro::codec::CodecError&) {
    }
    try {
        (void)lumro::codec::decodeMethodCall(bytes);
    } catch (const lumro::codec::CodecError&) {
    }
    try {
        const auto e = lumro::codec::decodeEnvelope(bytes);
        if (e.success) {
            (void)lumro::codec::encode(e.result); // what decodes, encodes again
        }
    } catch (const lumro::codec::CodecError&) {
    }
    return 0;
}
