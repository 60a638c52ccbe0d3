/* A tiny outside module for the loader tests: it names where it was built to sit and, when versioned,
 * exports the version name that the token-simulator plug-in must carry. */
__attribute__((visibility("default"))) const char* kovraTestPluginPlace(void) { return PLUGIN_PLACE; }

#ifdef PLUGIN_VERSIONED
__attribute__((visibility("default"))) const int NEXO_VERSION_9_0 = 1;
#endif
