// The administration import: catalogue rows, documents and stored files from a folder,
// written straight into the data folder without the network. The folder format is in
// backend/README.md and in `lumro-backend import --help`.
#pragma once

#include <QString>

namespace lumro::backend {

class DocumentStore;
class StorageFolder;

struct ImportSummary {
    int documents = 0;
    int collections = 0;
    int files = 0;
};

// Throws std::runtime_error (or ServiceError) naming the file at fault; nothing of a
// failing collection file is half-written.
ImportSummary importFolder(const QString& folder, DocumentStore& documents, StorageFolder& storage);

extern const char* const importFormatHelp;

} // namespace lumro::backend
