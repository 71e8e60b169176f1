// Registration of the four cloud plugins: cloud core (the app's options), authentication,
// the document database with its live listeners, and file storage. They share one session
// per engine.
#pragma once

#include "engine/lumro_engine.h"

inline constexpr const char* kCloudDocumentsPluginName = "CloudDocumentsPlugin";
inline constexpr const char* kCloudAuthPluginName = "CloudAuthPlugin";
inline constexpr const char* kCloudCorePluginName = "CloudCorePlugin";
inline constexpr const char* kCloudStoragePluginName = "CloudStoragePlugin";

extern "C" void CloudDocumentsPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
extern "C" void CloudAuthPluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
extern "C" void CloudCorePluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
extern "C" void CloudStoragePluginRegisterWithRegistrar(LumroPluginRegistrarRef registrar);
