# A whole class against the same processes idle.
