/* Stand-in translation unit for the platform wing when the platform's own log is used. */
