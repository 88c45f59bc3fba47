// Georeferencing steps shared by the map-information, projection and elevation-information
// entry points.
