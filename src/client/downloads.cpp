// The downloads view over the job queue.
#include "client/main.hpp"

namespace oxle {

void App::show_downloads(QWidget*) {}
void App::update_job_rows() {}
Job* App::selected_job() const { return nullptr; }
void App::pause_selected() {}
void App::cancel_selected() {}
void App::job_details() {}
void App::on_jobs_changed() {}

}  // namespace oxle
