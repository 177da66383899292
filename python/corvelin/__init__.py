"""corvelin: large collections of molecular structures in one database file."""
