// Logging library stand-in (placeholder until the file writer lands).
