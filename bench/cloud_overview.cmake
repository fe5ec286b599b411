# The manager's cloud overview: the seven in-process reads of its snapshot
# against seven `orvik cloud ...` processes, under hyperfine.
if(TARGET orvik_cloud)
  orvik_cloud_bench(cloud_overview_bench orvik_cloud)
endif()
