// A screen that builds a server path by hand: the rule must name this file.
const char* sessions_path = "/api/v2/sessions";
