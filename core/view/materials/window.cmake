# The materials and recordings window that hosts both tabs.
