// Keeps an object library non-empty while its directory has no sources.
