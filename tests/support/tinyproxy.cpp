// Filled in by the scripted-server fixture.
