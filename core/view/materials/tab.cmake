# The materials tab: its rows and the cache deletion dialog.
