// Projection package: implementation to follow.
