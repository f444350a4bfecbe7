// Placeholder for a subsystem that has no units yet.
